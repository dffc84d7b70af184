#pragma once
// Ports for servers that tests start. A port the kernel hands out for
// bind(0) lies in the ephemeral range, where any test's outgoing connection
// may take it before the server under test binds it; ports are therefore
// drawn at random below that range and checked to be free.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace testsupport {

inline int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Clear of the fixed ports scripts/run uses (8660, 10080-10089, 13306).
  const int first = 20000, last = low > first + 1000 ? low - 1 : 30999;
  static std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(gen);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace testsupport
