/*
 * Turns the address from the environment into a Unix socket address and sends the state there from
 * a socket opened for this one datagram. Failures come back as a Status, so the caller decides
 * whether they matter.
 */
#include "lumet/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lumet {

Status NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv(kNotifySocketEnv);
  if (env == nullptr || *env == '\0') return Status::OK();
  std::string path = env;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The service manager hands out absolute paths or abstract names only.
  if ((path[0] != '/' && path[0] != '@') || path.size() > sizeof sa.sun_path)
    return Status::Errorf("fail to notify service manager, bad socket address '{}'", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (path[0] == '@') sa.sun_path[0] = '\0';
  // Counts the name's bytes without a terminating zero: in an abstract name trailing zeros are
  // part of the name and would miss the receiver.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Errorf("fail to notify service manager, {}", std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), len);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return Status::Errorf("fail to notify service manager, {}", std::strerror(err));
  if (static_cast<size_t>(n) != state.size())
    return Status::Error("fail to notify service manager, short send");
  return Status::OK();
}

}  // namespace lumet
