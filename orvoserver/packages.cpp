/*
 * Maps a device type to its platform string and opens a package path only when it names a regular
 * file.
 */
#include "orvoserver/packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo {

std::string PackagePlatform(int deviceType) {
  return deviceType == 3 ? "ORVO_LINUX" : "ORVO_WINDOW";
}

lumet::Result<int> OpenPackageFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lumet::Status::Error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return lumet::Status::Error("not a regular file");
  // O_NONBLOCK keeps open from waiting if a FIFO took the path's place after the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return lumet::Status::Error(std::strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lumet::Status::Error("not a regular file");
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

}  // namespace orvo
