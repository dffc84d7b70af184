// Running an external program ("mv", "cp", "df") without a shell.
//
// The program is found on PATH and started with posix_spawn; every argument
// reaches it as one argv entry, so paths with blanks, quotes or shell
// characters mean nothing special. Standard input is /dev/null; standard
// output and error are captured whole; no descriptor of the caller leaks into
// the child. Safe from any thread.
//
//   auto r = util::Run({"mv", src, dst});
//   if (!r.ok() || r->status != 0) ... r->err holds what mv printed
#pragma once

#include <string>
#include <vector>

#include "lumet/status.h"

namespace util {

struct RunResult {
  int status = 0;   // exit status; 128 + signal number when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the arguments argv[1..] and waits for it. env, when
// given, is the child's whole environment ("NAME=value" entries); otherwise
// the child inherits the caller's. Fails only when the program cannot be
// started ("fail to run %s, %s").
lumet::Result<RunResult> Run(const std::vector<std::string>& argv,
                             const std::vector<std::string>* env = nullptr);

// A path argument that a program cannot take for an option: one that begins
// with "-" is prefixed with "./".
std::string PathArg(const std::string& path);

// The caller's environment without the entries named in `drop` (names
// without "="), followed by `add` ("NAME=value" entries).
std::vector<std::string> EnvWith(const std::vector<std::string>& drop,
                                 const std::vector<std::string>& add);

}  // namespace util
