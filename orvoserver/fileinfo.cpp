/*
 * Reads and changes one entry's status, attribute word, times, mode, owner and access rights, with
 * each call resolving the relative path beneath its device folder again. The status read stops at
 * a final link, while the time, mode and owner changes follow it. Error detail is dropped here, so
 * callers see only 0 or -1 from the setters.
 */
#include "orvoserver/fileinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo {

namespace {
constexpr const char* kAttrName = "user.win.attr";
using beneath::Follow;
}  // namespace

_tagStat ToTagStat(const struct stat& st) {
  _tagStat out;
  out.inode = static_cast<int64_t>(st.st_ino);
  out.mode = st.st_mode;
  out.nlink = static_cast<int64_t>(st.st_nlink);
  out.atime = st.st_atime;
  out.mtime = st.st_mtime;
  out.ctime = st.st_ctime;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.size = st.st_size;
  return out;
}

int getFileInfo(const ServerFile& f, _tagStat& out) {
  auto st = beneath::Stat(f.folder, f.rel, Follow::No);
  if (!st.ok()) return -1;
  out = ToTagStat(*st);
  return 0;
}

// A stored value of any length other than four bytes counts as unreadable. A stored word of -1
// looks the same to the caller as a missing attribute.
int32_t getFileXAttr(const ServerFile& f) {
  auto v = beneath::GetXattr(f.folder, f.rel, kAttrName, sizeof(int32_t));
  if (!v.ok() || v->size() != sizeof(int32_t)) return -1;
  int32_t out = 0;
  std::memcpy(&out, v->data(), sizeof out);
  return out;
}

int setFileXAttr(const ServerFile& f, int32_t attribute) {
  std::string value(sizeof attribute, '\0');
  std::memcpy(value.data(), &attribute, sizeof attribute);
  return beneath::SetXattr(f.folder, f.rel, kAttrName, value).ok() ? 0 : -1;
}

int setUtimens(const ServerFile& f, int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec,
               int64_t mtimeNsec) {
  // Non-blocking, so that a FIFO in the store cannot hold the connection.
  auto fd = beneath::Open(f.folder, f.rel, O_RDWR | O_NONBLOCK | O_NOCTTY, 0, Follow::Yes);
  // A directory ends here with -1, because it cannot be opened for writing.
  if (!fd.ok()) return -1;
  timespec ts[2] = {{static_cast<time_t>(atimeSec), static_cast<long>(atimeNsec)},
                    {static_cast<time_t>(mtimeSec), static_cast<long>(mtimeNsec)}};
  return ::futimens(fd->get(), ts) == 0 ? 0 : -1;
}

int setChmod(const ServerFile& f, uint32_t mode) {
  // The mask keeps the nine permission bits: 04755 becomes 0755.
  return beneath::Chmod(f.folder, f.rel, mode & 0777, Follow::Yes).ok() ? 0 : -1;
}

// An id of -1 converts to the all-ones uid_t or gid_t, which chown(2) takes as "leave unchanged".
int setChown(const ServerFile& f, int32_t owner, int32_t group) {
  return beneath::Chown(f.folder, f.rel, static_cast<uid_t>(owner), static_cast<gid_t>(group),
                        Follow::Yes)
                 .ok()
             ? 0
             : -1;
}

int setAccess(const ServerFile& f, int mode) {
  return beneath::Access(f.folder, f.rel, mode).ok() ? 0 : -1;
}

bool EntryExists(const ServerFile& f) { return beneath::Exists(f.folder, f.rel); }

std::string OsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace orvo
