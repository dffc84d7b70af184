// orvo: a command-line client of orvoserver for trying the server by hand.
//
//   orvo [flags] ls|stat|get|put|rm|mv|mkdir|df|revisions|restore ARGS...
//
// Every run connects, logs in and registers a session (GSK1, L100, L901)
// with the user, password and MAC address given, runs one command through
// the file transactions, then unregisters and logs out (L902, L102). The
// password comes from standard input (a prompt without echo on a terminal),
// never from the command line. Messages name what was attempted and end with
// the server's own text.
//
// Run is the whole program with its streams passed in, so tests drive it
// in-process. Not thread-safe (one run at a time).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvo::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool inTerminal = false;   // prompt for the password without echo
  bool errTerminal = false;  // draw progress bars on err
};

// args excludes the program name.
int Run(const std::vector<std::string>& args, Io& io);

}  // namespace orvo::cli
