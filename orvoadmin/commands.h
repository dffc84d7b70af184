// orvoadmin: the product's administration commands outside the daemons.
//
// Commands are rows of one table (commands.cpp): name, argument synopsis,
// summary, accepted flags and handler. A command family lives in its own
// file (cmd_<family>.cpp) holding its handlers; adding a command is one row
// plus its handler. Handlers get a Context with the positional arguments
// and flags already parsed and return the process exit status.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvoadmin {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Context {
  std::vector<std::string> args;             // positional arguments
  std::map<std::string, std::string> flags;  // by name without dashes
  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  bool Has(const std::string& name) const { return flags.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  }
};

using Handler = int (*)(Context&);

struct Command {
  std::string_view name;
  std::string_view synopsis;  // arguments after the name, for the usage line
  std::string_view summary;
  std::vector<std::string_view> flags;  // each takes a value
  Handler run;
};

const std::vector<Command>& Commands();

// Dispatches args (without the program name) through the table.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

// Handlers, one family per file.
int RunDBInfo(Context& ctx);          // cmd_dbinfo.cpp
int RunEncryptValue(Context& ctx);    // cmd_value.cpp
int RunProtectConfig(Context& ctx);   // cmd_config.cpp
int RunUnprotectConfig(Context& ctx); // cmd_config.cpp
int RunInitDB(Context& ctx);          // cmd_provision.cpp
int RunUserAdd(Context& ctx);         // cmd_provision.cpp
int RunUserPasswd(Context& ctx);      // cmd_provision.cpp
int RunDeviceAdd(Context& ctx);       // cmd_provision.cpp
int RunDeviceAllow(Context& ctx);     // cmd_provision.cpp
int RunRuleAdd(Context& ctx);         // cmd_provision.cpp
int RunRuleList(Context& ctx);        // cmd_provision.cpp
int RunPropSet(Context& ctx);         // cmd_provision.cpp
int RunPackageAdd(Context& ctx);      // cmd_package.cpp
int RunPackageList(Context& ctx);     // cmd_package.cpp
int RunIntegrityRegister(Context& ctx);  // cmd_integrity.cpp

}  // namespace orvoadmin
