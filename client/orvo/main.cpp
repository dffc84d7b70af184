#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "client/orvo/cli.h"
#include "lumet/alloc.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lumet::KeepLargeBuffersInHeap();
  // A server that drops the connection must give an error text, not a
  // silent death by SIGPIPE (TLS writes do not take MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);
  orvo::cli::Io io{std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1,
                   ::isatty(STDERR_FILENO) == 1};
  return orvo::cli::Run(std::vector<std::string>(argv + 1, argv + argc), io);
}
