// Helpers shared by orvoadmin's commands: argument parsing, the DEK, secrets
// from standard input, and failure reporting.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "endec/key/dek.h"
#include "lumet/database/xsql.h"
#include "lumet/status.h"
#include "orvoadmin/commands.h"

namespace orvoadmin {

// Splits args into positional arguments and flags. A flag is "-name value",
// "--name value", "-name=value" or "--name=value"; every flag takes a value
// and must be one of `allowed`; "--" ends the flags.
lumet::Status ParseArgs(const std::vector<std::string>& args,
                        const std::vector<std::string_view>& allowed,
                        std::vector<std::string>* positional,
                        std::map<std::string, std::string>* flags);

// The DEK from the Key Manager (one attempt).
lumet::Result<endec::DEK> FetchDEK();

// A secret given on standard input: from a terminal one line read without
// echo after a prompt on ctx.err; otherwise all of the input without its
// final line end.
lumet::Result<std::string> ReadSecret(Context& ctx, std::string_view prompt);

// Opens the database named by -dbinfo (else $ORVO_DBINFO) and runs body on
// it; either failure ends the command (cmd_provision.cpp).
int WithDatabase(Context& ctx, std::string_view command,
                 const std::function<lumet::Status(lumet::xsql::DB&)>& body);

// A secret from the file named by flag fileFlag when it is given (its final
// line end is not part of the secret), else from standard input as
// ReadSecret reads it. Secrets never come from the command line itself,
// where every user of the machine can read them.
lumet::Result<std::string> ReadSecretArg(Context& ctx, const std::string& fileFlag,
                                         std::string_view prompt);

// Prints "orvoadmin <command>: <message>" on ctx.err and returns kExitFailure.
int Fail(Context& ctx, std::string_view command, const lumet::Status& st);
// The same for a misuse, with the command's usage line; returns kExitUsage.
int Misuse(Context& ctx, std::string_view command, std::string_view message);

}  // namespace orvoadmin
