#include "orvoserver/fileinfo.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo {

namespace {
constexpr const char* kAttrName = "user.win.attr";
}

int getFileInfo(const std::string& path, _tagStat& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  out.inode = static_cast<int64_t>(st.st_ino);
  out.mode = st.st_mode;
  out.nlink = static_cast<int64_t>(st.st_nlink);
  out.atime = st.st_atime;
  out.mtime = st.st_mtime;
  out.ctime = st.st_ctime;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.size = st.st_size;
  return 0;
}

int32_t getFileXAttr(const std::string& path) {
  int32_t v = 0;
  ssize_t n = ::getxattr(path.c_str(), kAttrName, &v, sizeof v);
  return n == static_cast<ssize_t>(sizeof v) ? v : -1;
}

int setFileXAttr(const std::string& path, int32_t attribute) {
  return ::setxattr(path.c_str(), kAttrName, &attribute, sizeof attribute, 0) == 0 ? 0 : -1;
}

int setUtimens(const std::string& path, int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec,
               int64_t mtimeNsec) {
  // Non-blocking, so that a FIFO in the store cannot hold the connection.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  timespec ts[2] = {{static_cast<time_t>(atimeSec), static_cast<long>(atimeNsec)},
                    {static_cast<time_t>(mtimeSec), static_cast<long>(mtimeNsec)}};
  int rc = ::futimens(fd, ts);
  ::close(fd);
  return rc == 0 ? 0 : -1;
}

int setChmod(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), mode & 0777) == 0 ? 0 : -1;
}

int setChown(const std::string& path, int32_t owner, int32_t group) {
  return ::chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : -1;
}

int setAccess(const std::string& path, int mode) {
  return ::access(path.c_str(), mode) == 0 ? 0 : -1;
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string OsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace orvo
