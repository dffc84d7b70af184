/*
 * Carries out file operations beneath an open directory descriptor, so that the kernel decides on
 * each resolution whether a path stays inside. Except for the plain open of a storage root in
 * Folder::Open, paths go through OpenBeneath, which wraps openat2. From there the work splits:
 * operations on an entry itself take a descriptor of it, partly by way of /proc/self/fd, while
 * operations on a name take OpenParent's directory descriptor plus the last element for an *at
 * call. Errors become Status values built from errno, and a Folder that failed to open hands its
 * stored error to whatever is tried on it.
 */
#include "orvoserver/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvo::beneath {

namespace {

// The message of an escape; the errno stays EXDEV.
constexpr const char* kOutsideText = "leads outside its folder";

// EXDEV gets its own wording because strerror would speak of a cross-device link, which misleads
// when openat2 means an escape.
lumet::Status SysErr(int err, const char* op, const std::string& path) {
  return lumet::Status::Sys(
      err, fmt::format("{} {}: {}", op, path, err == EXDEV ? kOutsideText : std::strerror(err)));
}

// openat2 answers ENOENT for an empty path, so "" becomes ".". The result may refer to the
// argument itself and must not outlive it.
const std::string& Dot(const std::string& rel) {
  static const std::string dot = ".";
  return rel.empty() ? dot : rel;
}

// openat2 beneath `dirfd`. The kernel answers EAGAIN when a concurrent
// rename keeps it from proving that ".." stays inside; asking again is safe.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  // c_str() would end at the NUL and the kernel would resolve a shorter path than the one named:
  // "a\0b" would open "a".
  if (rel.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Unlike open(2), openat2 refuses a nonzero mode with EINVAL when the flags create nothing.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // Bounded, so that steady renaming elsewhere cannot hold the caller forever; after 64 tries the
  // last EAGAIN or EINTR is left in errno for the caller.
  for (int attempt = 0; attempt < 64; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, Dot(rel).c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

// The path under which this process reaches what `fd` refers to, itself,
// without resolving any name again.
std::string SelfPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Splits at the last slash: "docs/a.txt" gives {"docs", "a.txt"}, "a.txt" gives {".", "a.txt"},
// and "docs/" gives an empty name, which OpenParent turns down.
std::pair<std::string, std::string> SplitLast(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

Folder Folder::Open(const std::string& path) {
  Folder f;
  f.path_ = path;
  // O_PATH is enough for a starting point of later lookups and needs no read permission on the
  // directory.
  f.fd_ = UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  f.error_ = f.fd_.ok() ? lumet::Status::OK() : SysErr(errno, "open", path);
  return f;
}

Folder Folder::Sub(const Folder& parent, const std::string& rel, bool create) {
  Folder f;
  // Set before anything can fail, so that a Folder that did not open still has its text form.
  f.path_ = parent.PathOf(rel);
  if (!parent.ok()) {
    f.error_ = parent.error();
    return f;
  }
  if (create) {
    auto made = MakeDirs(parent, rel, 0766);
    if (!made.ok()) {
      f.error_ = made.status();
      return f;
    }
    f.fd_ = std::move(made.value());
  } else {
    // No O_NOFOLLOW here: a final link to a directory is accepted as long as it stays beneath the
    // parent.
    f.fd_ = UniqueFd(OpenBeneath(parent.fd(), rel, O_PATH | O_DIRECTORY, 0));
    if (!f.fd_.ok()) {
      f.error_ = SysErr(errno, "open", f.path_);
      return f;
    }
  }
  f.error_ = lumet::Status::OK();
  return f;
}

std::string Folder::PathOf(const std::string& rel) const {
  if (rel.empty() || rel == ".") return path_;
  // Avoids a doubled slash when the folder is "/" and a leading one when the text is empty: "/srv"
  // and "a" give "/srv/a", "/" and "a" give "/a".
  if (path_.empty() || path_.back() == '/') return path_ + rel;
  return path_ + "/" + rel;
}

bool LeadsOutside(const lumet::Status& st) { return st.errnum() == EXDEV; }

lumet::Result<UniqueFd> Open(const Folder& folder, const std::string& rel, int flags, mode_t mode,
                             Follow follow) {
  if (!folder.ok()) return folder.error();
  // O_NOFOLLOW concerns the last element only; links earlier in the path are still followed
  // beneath the folder.
  if (follow == Follow::No) flags |= O_NOFOLLOW;
  UniqueFd fd(OpenBeneath(folder.fd(), rel, flags, mode));
  if (!fd.ok()) return SysErr(errno, "open", folder.PathOf(rel));
  return fd;
}

lumet::Result<UniqueFd> Locate(const Folder& folder, const std::string& rel, Follow follow) {
  return Open(folder, rel, O_PATH, 0, follow);
}

lumet::Result<Parent> OpenParent(const Folder& folder, const std::string& rel) {
  if (!folder.ok()) return folder.error();
  // An empty `rel` becomes "." and so splits into the name ".", which the next check rejects
  // together with ".." and a trailing slash. The *at calls thus get one real element that cannot
  // step out of the opened parent.
  auto [dir, name] = SplitLast(Dot(rel));
  if (name.empty() || name == "." || name == "..")
    return SysErr(EINVAL, "parent of", folder.PathOf(rel));
  UniqueFd fd(OpenBeneath(folder.fd(), dir, O_PATH | O_DIRECTORY, 0));
  if (!fd.ok()) return SysErr(errno, "open", folder.PathOf(dir));
  return Parent{std::move(fd), name};
}

lumet::Result<struct stat> Stat(const Folder& folder, const std::string& rel, Follow follow) {
  if (!folder.ok()) return folder.error();
  // Opens the entry directly instead of through Locate, so that the message says "stat" or "lstat"
  // and not "open". Both the open and fstat leave their reason in errno, so one error return
  // serves them.
  UniqueFd fd(OpenBeneath(folder.fd(), rel, O_PATH | (follow == Follow::No ? O_NOFOLLOW : 0), 0));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0)
    return SysErr(errno, follow == Follow::No ? "lstat" : "stat", folder.PathOf(rel));
  return st;
}

bool Exists(const Folder& folder, const std::string& rel) {
  // Any failure counts as absent, not just ENOENT: a folder that did not open or a link on the way
  // that leads out also gives false.
  return Stat(folder, rel, Follow::No).ok();
}

lumet::Status MakeDir(const Folder& folder, const std::string& rel, mode_t mode) {
  auto p = OpenParent(folder, rel);
  if (!p.ok()) return p.status();
  // mkdirat does not follow a final link, so a link at that name, even a dangling one, gives
  // EEXIST. The process umask still cuts down `mode`.
  if (::mkdirat(p->dir.get(), p->name.c_str(), mode) != 0)
    return SysErr(errno, "mkdir", folder.PathOf(rel));
  return lumet::Status::OK();
}

// Walks `rel` element by element, making each directory in `cur` and then opening it as the next
// `cur`. For "a/b" it makes "a", opens "a", makes "b" inside it and opens "a/b". Directories made
// before a later step fails are left in place.
lumet::Result<UniqueFd> MakeDirs(const Folder& folder, const std::string& rel, mode_t mode) {
  if (!folder.ok()) return folder.error();
  UniqueFd cur(OpenBeneath(folder.fd(), ".", O_PATH | O_DIRECTORY, 0));
  if (!cur.ok()) return SysErr(errno, "open", folder.path());
  std::string prefix;
  size_t i = 0;
  const std::string& r = Dot(rel);
  while (i <= r.size()) {
    size_t slash = r.find('/', i);
    if (slash == std::string::npos) slash = r.size();
    std::string elem = r.substr(i, slash - i);
    i = slash + 1;
    // Skips doubled and trailing slashes and "."; for the folder itself nothing is made and the
    // descriptor opened above is the answer.
    if (elem.empty() || elem == ".") continue;
    prefix = prefix.empty() ? elem : prefix + "/" + elem;
    // mkdirat never follows a final link; what is there already is opened
    // (through links that stay inside) and must be a directory.
    if (::mkdirat(cur.get(), elem.c_str(), mode) != 0 && errno != EEXIST)
      return SysErr(errno, "mkdir", folder.PathOf(prefix));
    // The whole prefix is resolved again from the folder, not the element from `cur`, because the
    // bound is the descriptor that resolution starts at. A link "docs/parent" to ".." is fine
    // beneath the folder but would count as an escape beneath "docs". An existing plain file fails
    // here with ENOTDIR.
    UniqueFd next(OpenBeneath(folder.fd(), prefix, O_PATH | O_DIRECTORY, 0));
    if (!next.ok()) return SysErr(errno, "mkdir", folder.PathOf(prefix));
    cur = std::move(next);
  }
  return cur;
}

lumet::Status Remove(const Folder& folder, const std::string& rel, int flags) {
  auto p = OpenParent(folder, rel);
  if (!p.ok()) return p.status();
  if (::unlinkat(p->dir.get(), p->name.c_str(), flags) != 0)
    return SysErr(errno, "remove", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Status Rename(const Folder& from, const std::string& fromRel, const Folder& to,
                     const std::string& toRel, unsigned flags) {
  auto a = OpenParent(from, fromRel);
  if (!a.ok()) return a.status();
  auto b = OpenParent(to, toRel);
  if (!b.ok()) return b.status();
  if (::renameat2(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str(), flags) != 0) {
    // Saved first, as building the message may change errno. strerror is used instead of SysErr
    // because both parents have already resolved inside, so an EXDEV from renameat2 is about file
    // systems or mounts; the errno is the same as for an escape and only the text differs.
    int err = errno;
    return lumet::Status::Sys(err, fmt::format("rename {} {}: {}", from.PathOf(fromRel),
                                               to.PathOf(toRel), std::strerror(err)));
  }
  return lumet::Status::OK();
}

lumet::Status Link(const Folder& from, const std::string& fromRel, const Folder& to,
                   const std::string& toRel) {
  auto a = OpenParent(from, fromRel);
  if (!a.ok()) return a.status();
  auto b = OpenParent(to, toRel);
  if (!b.ok()) return b.status();
  if (::linkat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str(), 0) != 0) {
    // Handled as in Rename: EXDEV at this point is no escape, so the system's own text is kept.
    int err = errno;
    return lumet::Status::Sys(err, fmt::format("link {} {}: {}", from.PathOf(fromRel),
                                               to.PathOf(toRel), std::strerror(err)));
  }
  return lumet::Status::OK();
}

lumet::Status Symlink(const std::string& target, const Folder& folder, const std::string& rel) {
  // The target is free text rather than a mapped path, and c_str() would store it cut off at a
  // NUL.
  if (target.find('\0') != std::string::npos) return SysErr(EINVAL, "symlink", folder.PathOf(rel));
  auto p = OpenParent(folder, rel);
  if (!p.ok()) return p.status();
  if (::symlinkat(target.c_str(), p->dir.get(), p->name.c_str()) != 0)
    return SysErr(errno, "symlink", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Result<std::string> ReadLink(const Folder& folder, const std::string& rel) {
  auto p = OpenParent(folder, rel);
  if (!p.ok()) return p.status();
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(p->dir.get(), p->name.c_str(), buf.data(), buf.size());
  if (n < 0) return SysErr(errno, "readlink", folder.PathOf(rel));
  // readlinkat writes no terminator and returns the length, so the zero-filled rest of the buffer
  // is cut off.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

lumet::Status Chmod(const Folder& folder, const std::string& rel, mode_t mode, Follow follow) {
  auto fd = Locate(folder, rel, follow);
  if (!fd.ok()) return fd.status();
  struct stat st {};
  // Asks the opened descriptor, not the name, so that the type test and the chmod concern the same
  // entry even if the name is replaced in between.
  if (::fstat(fd->get(), &st) != 0) return SysErr(errno, "chmod", folder.PathOf(rel));
  // Linux keeps no mode bits on links.
  if (S_ISLNK(st.st_mode)) return SysErr(EOPNOTSUPP, "chmod", folder.PathOf(rel));
  // fchmod fails with EBADF on an O_PATH descriptor, hence the path through /proc.
  if (::chmod(SelfPath(fd->get()).c_str(), mode) != 0)
    return SysErr(errno, "chmod", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Status Chown(const Folder& folder, const std::string& rel, uid_t owner, gid_t group,
                    Follow follow) {
  auto fd = Locate(folder, rel, follow);
  if (!fd.ok()) return fd.status();
  // With AT_EMPTY_PATH and an empty name the call acts on what the descriptor refers to, a link
  // included, so no /proc path or link case is needed. An id of -1 leaves that id unchanged.
  if (::fchownat(fd->get(), "", owner, group, AT_EMPTY_PATH) != 0)
    return SysErr(errno, "chown", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Status Utimens(const Folder& folder, const std::string& rel, const timespec times[2],
                      Follow follow) {
  auto fd = Locate(folder, rel, follow);
  if (!fd.ok()) return fd.status();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return SysErr(errno, "chtimes", folder.PathOf(rel));
  int rc;
  // True only with Follow::No, since otherwise Locate has opened the link's target.
  if (S_ISLNK(st.st_mode)) {
    // The link's own times: through its parent, as the path through /proc
    // would reach the link's target.
    auto p = OpenParent(folder, rel);
    if (!p.ok()) return p.status();
    // The name is looked up a second time here, but as a single element in a confined parent and
    // without following it, so a swapped entry cannot lead the call elsewhere.
    rc = ::utimensat(p->dir.get(), p->name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    rc = ::utimensat(AT_FDCWD, SelfPath(fd->get()).c_str(), times, 0);
  }
  if (rc != 0) return SysErr(errno, "chtimes", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Status Access(const Folder& folder, const std::string& rel, int mode) {
  auto fd = Locate(folder, rel, Follow::Yes);
  if (!fd.ok()) return fd.status();
  // access(2) tests with the real user and group ids, not the effective ones. A missing entry has
  // already failed in Locate, so its message says "open".
  if (::access(SelfPath(fd->get()).c_str(), mode) != 0)
    return SysErr(errno, "access", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Result<std::string> GetXattr(const Folder& folder, const std::string& rel,
                                    const std::string& name, size_t maxSize) {
  auto fd = Locate(folder, rel, Follow::Yes);
  if (!fd.ok()) return fd.status();
  std::string buf(maxSize, '\0');
  // A value longer than `maxSize` fails with ERANGE instead of being cut short.
  ssize_t n = ::getxattr(SelfPath(fd->get()).c_str(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return SysErr(errno, "getxattr", folder.PathOf(rel));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

lumet::Status SetXattr(const Folder& folder, const std::string& rel, const std::string& name,
                       const std::string& value) {
  auto fd = Locate(folder, rel, Follow::Yes);
  if (!fd.ok()) return fd.status();
  // Flags of 0 create the attribute or replace it. The value goes by pointer and length, so it may
  // hold NUL bytes.
  if (::setxattr(SelfPath(fd->get()).c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    return SysErr(errno, "setxattr", folder.PathOf(rel));
  return lumet::Status::OK();
}

lumet::Result<std::vector<std::string>> ListNames(const Folder& folder, const std::string& rel,
                                                  Follow follow) {
  // Reading entries needs a real O_RDONLY descriptor; an O_PATH one from Locate would fail with
  // EBADF.
  auto fd = Open(folder, rel, O_RDONLY | O_DIRECTORY, 0, follow);
  if (!fd.ok()) return fd.status();
  DIR* d = ::fdopendir(fd->get());
  if (!d) return SysErr(errno, "open", folder.PathOf(rel));
  // Must follow a successful fdopendir only: before it, UniqueFd still has to close the
  // descriptor, and after it closedir does, so keeping both would close it twice.
  fd->release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared again before each call because handling the name may have set it.
    errno = 0;
  }
  // Taken before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err) return SysErr(err, "readdirent", folder.PathOf(rel));
  // readdir gives no fixed order. Sorting by bytes puts "B" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

std::string DescriptorPath(int fd) {
  // Uses the process id because "/proc/self" would mean the other program once it opens the path.
  // The path holds only while this process lives and keeps `fd` open.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace orvo::beneath
