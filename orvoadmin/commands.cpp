/*
 * Turns a command line into a call of one handler. A single static table serves the lookup, the
 * accepted flags and the help texts, so changing a row changes them together. Run finds the row by
 * the first argument, lets ParseArgs sort the rest into a Context according to the row's flags,
 * and returns what the handler returns. Help that was asked for goes to the output stream with
 * status 0; after a mistake in the call, usage goes to the error stream with status 2.
 */
#include "orvoadmin/commands.h"

#include <ostream>

#include "endec/key/keymanager.h"
#include "orvoadmin/common.h"

namespace orvoadmin {

// Built on the first call and kept until the process ends, so the pointers Find hands out stay
// valid. Rows appear in the help in this order. The flags list is what ParseArgs enforces: a flag
// shown in the synopsis but missing from the list is refused before the handler runs. The name
// must equal the one the handler gives to Misuse, or its usage line is not printed.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"dbinfo", "FILE -id USER -db NAME [-ip ADDRESS] [-port PORT] [-pw-file FILE]",
       "write a dbinfo file; the password is read from -pw-file, else from standard input",
       {"id", "pw-file", "db", "ip", "port"}, RunDBInfo},
      {"encrypt-value", "[-value-file FILE]",
       "print the hex cipher text of a value (read from -value-file, else from standard input) "
       "for ssl_pkey_password or smtp_account_pw_enc",
       {"value-file"}, RunEncryptValue},
      {"protect-config", "FILE", "encipher a plain configuration file in place with the DEK", {},
       RunProtectConfig},
      {"unprotect-config", "FILE", "decipher a protected configuration file in place", {},
       RunUnprotectConfig},
      {"init-db", "[-dbinfo FILE]", "create the tables the server needs (kept when present)",
       {"dbinfo"}, RunInitDB},
      {"user-add", "ID [-name NAME] [-dbinfo FILE]",
       "add a user; the password is read from standard input", {"name", "dbinfo"}, RunUserAdd},
      {"user-passwd", "ID [-dbinfo FILE]",
       "reset a user's password (read from standard input); the user is asked to change it",
       {"dbinfo"}, RunUserPasswd},
      {"device-add", "IP MAC [-dbinfo FILE]",
       "register a workstation by IP address and MAC address (six hexadecimal pairs joined by "
       "- or :)",
       {"dbinfo"}, RunDeviceAdd},
      {"device-allow", "USER IP MAC [-dbinfo FILE]", "let a user work from a registered device",
       {"dbinfo"}, RunDeviceAllow},
      {"rule-add", "IP MAC APP HASH FOLDER MODE [-active true|\"\"] [-dbinfo FILE]",
       "allow an application on a device: MODE rw, rwv, ao or r; FOLDER a client path prefix "
       "(\"\" for all)",
       {"active", "dbinfo"}, RunRuleAdd},
      {"rule-list", "IP MAC [-dbinfo FILE]", "list a device's allowed applications", {"dbinfo"},
       RunRuleList},
      {"prop-set", "NAME VALUE [-dbinfo FILE]",
       "set a global property (read by the server at start)", {"dbinfo"}, RunPropSet},
      {"package-add",
       "TYPE VERSION FILE [-name NAME] [-hash HASH] [-default Y|N] [-dbinfo FILE]",
       "offer a client package: TYPE ORVO_LINUX or ORVO_WINDOW; clients of VERSION are up to "
       "date; the hash defaults to the file's SHA-256; -default N keeps the current default",
       {"name", "hash", "default", "dbinfo"}, RunPackageAdd},
      {"package-list", "[-dbinfo FILE]", "list the client packages", {"dbinfo"}, RunPackageList},
      {"integrity-register", "-config DIR -program-dir DIR [-dbinfo FILE]",
       "register the digest of the installed server files of this machine for the integrity "
       "check (S001)",
       {"config", "program-dir", "dbinfo"}, RunIntegrityRegister},
  };
  return table;
}

namespace {

// Matches the full name, case included. Null means there is no such command, so callers must test
// the result.
const Command* Find(std::string_view name) {
  for (const auto& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

void Usage(std::ostream& os) {
  os << "Usage: orvoadmin <command> [arguments]\n\nCommands:\n";
  for (const auto& c : Commands())
    os << "  " << c.name << " " << c.synopsis << "\n      " << c.summary << "\n";
  os << "\nThe DEK comes from the Key Manager at $" << endec::kKeyManagerURLEnv
     << " (default " << endec::kDefaultKeyManagerURL << ").\n"
     << "Database commands read the dbinfo file given by -dbinfo, else $ORVO_DBINFO.\n";
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) {
    Usage(err);
    return kExitUsage;
  }
  const std::string& name = args[0];
  if (name == "help" || name == "-h" || name == "-help" || name == "--help") {
    // With a known command name, as in help user-add, only that row is printed. An unknown name
    // falls through to the full listing and still exits with 0.
    if (args.size() > 1) {
      if (const Command* c = Find(args[1])) {
        out << "Usage: orvoadmin " << c->name << " " << c->synopsis << "\n  " << c->summary << "\n";
        return kExitOK;
      }
    }
    Usage(out);
    return kExitOK;
  }
  const Command* cmd = Find(name);
  if (!cmd) {
    err << "orvoadmin: unknown command " << name << "\n";
    Usage(err);
    return kExitUsage;
  }
  Context ctx{{}, {}, in, out, err};
  // Leaves out the command name. For prop-set a b -dbinfo f, the remaining a b -dbinfo f becomes
  // the positional arguments a and b and the flag dbinfo with value f.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Filled in place, so the handler sees the parsed values through ctx. After an error it is not
  // called, even if some arguments were already stored.
  if (auto st = ParseArgs(rest, cmd->flags, &ctx.args, &ctx.flags); !st.ok()) {
    err << "orvoadmin " << cmd->name << ": " << st.message() << "\nUsage: orvoadmin "
        << cmd->name << " " << cmd->synopsis << "\n";
    return kExitUsage;
  }
  return cmd->run(ctx);
}

}  // namespace orvoadmin
