/*
 * Formats one end of an IPv4 socket as text.
 */
#include "lumet/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lumet {

std::string SockName(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  // The kernel fills in the port in network byte order, so ntohs comes before printing.
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace lumet
