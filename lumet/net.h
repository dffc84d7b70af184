// Socket address helpers shared by servers and clients.
#pragma once

#include <string>

namespace lumet {

// "ip:port" of a socket's own address, or of its peer's; empty on error.
std::string SockName(int fd, bool peer);

}  // namespace lumet
