// Confinement at the moment of use.
//
// A client names entries by paths below its own folder (its device folder
// below the service root, or below the revision root). A path checked once as
// text and then handed to open, rename or chmod is resolved again by every
// call, following whatever symbolic links are on the way at that moment: a
// link planted or swapped in after the check leads the call out of the
// folder. Here the kernel resolves every path beneath an open directory
// descriptor of the folder, with openat2(2) and
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and the operation then acts on
// what that resolution opened: the entry itself, or its parent directory
// plus the leaf name for the *at calls.
//
// Contract of every operation below:
// - `rel` is a relative path below the folder as the path mapping makes it:
//   cleaned, no ".." element, no NUL byte; "" and "." name the folder itself.
// - Symbolic links on the way are followed as long as they stay inside the
//   folder. A link that leads out (an absolute target, or ".." past the
//   folder, or into a sibling folder) fails the call with EXDEV, whatever
//   the moment: LeadsOutside() tells such failures apart.
// - A final link is followed only where the caller passes Follow::Yes;
//   with Follow::No the call acts on the link itself.
// - Failures are lumet::Status values "<op> <path>: <system text>" that carry
//   the system's errno (Status::errnum()); <path> is the text form.
// - Descriptors are opened close-on-exec and closed by UniqueFd.
//
// A Folder is opened once per request; it is a plain descriptor, safe to use
// from the thread that holds it. The functions keep no state.
//
//   auto root = beneath::Folder::Open(cfg.server.service_path);
//   auto dev = beneath::Folder::Sub(*root, "10.1.2.3_00-1A-2B-3C-4D-5E", false);
//   auto fd = beneath::Open(*dev, "docs/report.docx", O_RDONLY, 0, Follow::Yes);
//   beneath::Rename(*dev, "docs/a.tmp", *dev, "docs/a.docx", 0);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "lumet/status.h"

namespace orvo {

// A descriptor closed when it leaves scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

namespace beneath {

// Whether a final symbolic link is followed.
enum class Follow { No, Yes };

// An open directory that paths are resolved beneath. A Folder that could not
// be opened still exists: every operation on it fails with the error of that
// open (a device folder that was never made reports "no such file").
class Folder {
 public:
  Folder() : error_(lumet::Status::Sys(EBADF, "no folder")) {}

  // A directory of the server's own setting (a storage root). Links in this
  // path are the administrator's and are followed.
  static Folder Open(const std::string& path);
  // The directory `rel` beneath `parent`, confined like any other path; with
  // `create`, missing directories on the way are made first (0766, like every
  // directory the service makes).
  static Folder Sub(const Folder& parent, const std::string& rel, bool create);

  bool ok() const { return fd_.ok(); }
  const lumet::Status& error() const { return error_; }
  int fd() const { return fd_.get(); }
  // Text form, for log lines and registry keys.
  const std::string& path() const { return path_; }
  // The text form of an entry below the folder.
  std::string PathOf(const std::string& rel) const;

 private:
  UniqueFd fd_;
  std::string path_;
  lumet::Status error_;
};

// True for a failure because the path resolved outside its folder.
bool LeadsOutside(const lumet::Status& st);

// The entry opened with open(2) flags and mode (O_CREAT makes it beneath
// the folder; with Follow::No a final link fails with ELOOP, or is opened
// itself with O_PATH).
lumet::Result<UniqueFd> Open(const Folder& folder, const std::string& rel, int flags, mode_t mode,
                             Follow follow);
// An O_PATH descriptor of the entry: for status, descriptor-relative calls
// and the operations below. Opens no file content (a FIFO does not block, a
// device is not touched).
lumet::Result<UniqueFd> Locate(const Folder& folder, const std::string& rel, Follow follow);

// The parent directory of an entry (links on the way followed, confined) and
// the entry's own name, for the *at calls: unlinkat, renameat2, linkat,
// symlinkat, readlinkat, mkdirat, fstatat(AT_SYMLINK_NOFOLLOW), ... The
// folder itself has no parent here (EINVAL).
struct Parent {
  UniqueFd dir;      // an O_PATH directory descriptor
  std::string name;  // one element, never "." or ".."
};
lumet::Result<Parent> OpenParent(const Folder& folder, const std::string& rel);

// Status of the entry.
lumet::Result<struct stat> Stat(const Folder& folder, const std::string& rel, Follow follow);
// Whether anything is there (a dangling link counts).
bool Exists(const Folder& folder, const std::string& rel);

// mkdir: EEXIST when anything is there.
lumet::Status MakeDir(const Folder& folder, const std::string& rel, mode_t mode);
// mkdir -p: every missing directory on the way is made; an existing
// directory (or a link to one inside the folder) is fine. Answers the final
// directory, opened O_PATH.
lumet::Result<UniqueFd> MakeDirs(const Folder& folder, const std::string& rel, mode_t mode);
// unlink, or rmdir with AT_REMOVEDIR; never follows a final link.
lumet::Status Remove(const Folder& folder, const std::string& rel, int flags);
// renameat2 from one confined parent to another (the folders may differ:
// a switching directory and a live folder on one file system). Neither
// final name is followed. EXDEV here means "another file system" when both
// parents resolved inside their folders.
lumet::Status Rename(const Folder& from, const std::string& fromRel, const Folder& to,
                     const std::string& toRel, unsigned flags);
// linkat between two confined parents; a final link at `fromRel` is linked
// as the link.
lumet::Status Link(const Folder& from, const std::string& fromRel, const Folder& to,
                   const std::string& toRel);
// symlinkat: `target` is stored as given; whether it leads out matters only
// when a later path runs through the link.
lumet::Status Symlink(const std::string& target, const Folder& folder, const std::string& rel);
// readlinkat: the stored target text.
lumet::Result<std::string> ReadLink(const Folder& folder, const std::string& rel);

// Mode bits, owner, times and the access test of the entry.
lumet::Status Chmod(const Folder& folder, const std::string& rel, mode_t mode, Follow follow);
lumet::Status Chown(const Folder& folder, const std::string& rel, uid_t owner, gid_t group,
                    Follow follow);
// times[0] access, times[1] modification; UTIME_NOW and UTIME_OMIT keep
// their meaning.
lumet::Status Utimens(const Folder& folder, const std::string& rel, const timespec times[2],
                      Follow follow);
// access(2) with R_OK, W_OK, X_OK or F_OK, final link followed.
lumet::Status Access(const Folder& folder, const std::string& rel, int mode);

// Extended attributes of the entry, final link followed (user attributes do
// not exist on links).
lumet::Result<std::string> GetXattr(const Folder& folder, const std::string& rel,
                                    const std::string& name, size_t maxSize);
lumet::Status SetXattr(const Folder& folder, const std::string& rel, const std::string& name,
                       const std::string& value);

// The names of a directory in byte order, without "." and "..".
lumet::Result<std::vector<std::string>> ListNames(const Folder& folder, const std::string& rel,
                                                  Follow follow);

// Operations on descriptors the calls above opened (an O_PATH descriptor
// included): the path under which another process reaches the very same
// entry, for a program that takes paths ("mv" across file systems).
std::string DescriptorPath(int fd);

}  // namespace beneath
}  // namespace orvo
