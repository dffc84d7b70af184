// The daemons' command-line reader. The input is the argument vector, one
// argument per NUL-separated piece; byte 0 picks the option prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumet/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\0')
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  const char* prefix = (data[0] & 1) ? "--" : "-";
  lumet::CmdLine cl = lumet::NewCmdLine(args, prefix);
  // The same through argv, as main() hands it over.
  std::vector<char*> argv;
  std::string prog = "orvoserver";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  lumet::CmdLine viaArgv = lumet::NewCmdLine(static_cast<int>(argv.size() - 1), argv.data(), prefix);
  if (cl.Options() != viaArgv.Options()) __builtin_trap();
  for (const auto& [name, value] : cl.Options()) (void)cl.Get(name);
  (void)cl.Has("-dbinfo");
  return 0;
}
