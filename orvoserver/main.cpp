// orvoserver: the protected network file store daemon.
#include <cstdio>

#include "lumet/cmdline.h"
#include "orvoserver/server.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cl = lumet::NewCmdLine(argc, argv);
  if (cl.Has("-version")) {
    std::printf("Version: %s\n", orvo::ServerVersion());
    return 0;
  }
  if (!cl.Has("-dbinfo")) {
    std::printf("set dbinfo parameter\n");
    return 0;
  }
  return 0;
}
