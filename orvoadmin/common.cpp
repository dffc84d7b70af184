/*
 * Helpers shared by the command handlers: sorting arguments, getting the DEK, reading secrets and
 * reporting errors. Lower steps hand back a Status or Result, and Fail or Misuse turns a problem
 * into a line on the error stream and an exit status, 1 for a failed operation and 2 for a wrong
 * call. Secrets come back as ordinary strings, so clearing them is up to the caller.
 */
#include "orvoadmin/common.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "endec/key/keymanager.h"
#include "lumet/file.h"

namespace orvoadmin {

using lumet::Result;
using lumet::Status;

Status ParseArgs(const std::vector<std::string>& args, const std::vector<std::string_view>& allowed,
                 std::vector<std::string>* positional, std::map<std::string, std::string>* flags) {
  bool flagsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flagsDone || a.size() < 2 || a[0] != '-') {
      positional->push_back(a);
      continue;
    }
    if (a == "--") {
      flagsDone = true;
      continue;
    }
    // One or two dashes mean the same: --port=80 and -port 80 both set port to 80. The split is at
    // the first =, so a value may contain more of them, and -active= gives an empty value.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool haveValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      haveValue = true;
    }
    bool known = false;
    for (auto n : allowed) known = known || n == name;
    if (!known) return Status::Errorf("unknown flag {}", a);
    if (!haveValue) {
      if (i + 1 >= args.size()) return Status::Errorf("flag -{} needs a value", name);
      // The next argument is taken as the value even if it starts with a dash; advancing i keeps
      // it from being parsed again.
      value = args[++i];
    }
    (*flags)[name] = value;
  }
  return Status::OK();
}

Result<endec::DEK> FetchDEK() {
  std::string url = endec::KeyManagerURL();
  auto dek = endec::NewDEKWithKeyManager(url);
  if (!dek.ok())
    return Status::Errorf("fail to get DEK with Key Manager, url={}, err={}", url, dek.message());
  return dek;
}

Result<std::string> ReadSecret(Context& ctx, std::string_view prompt) {
  bool terminal = &ctx.in == &std::cin && ::isatty(STDIN_FILENO);
  if (terminal) {
    ctx.err << prompt << std::flush;
    termios old{};
    bool echoOff = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (echoOff) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // From here echoOff means the change took effect, so the old settings are restored only when
      // they were replaced.
      echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(ctx.in, line));
    if (echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    ctx.err << "\n";
    if (!got) return Status::Error("no input");
    return line;
  }
  // Without a terminal the whole input is the secret, inner line breaks included. One final line
  // ending is dropped, LF before CR: abc\r\n gives abc, while abc\n\n keeps one \n.
  std::string all((std::istreambuf_iterator<char>(ctx.in)), std::istreambuf_iterator<char>());
  if (!all.empty() && all.back() == '\n') all.pop_back();
  if (!all.empty() && all.back() == '\r') all.pop_back();
  return all;
}

Result<std::string> ReadSecretArg(Context& ctx, const std::string& fileFlag,
                                  std::string_view prompt) {
  if (!ctx.Has(fileFlag)) return ReadSecret(ctx, prompt);
  auto text = lumet::ReadWholeFile(ctx.Get(fileFlag));
  if (!text.ok()) return text.status().Wrap("fail to read -" + fileFlag);
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return text;
}

int Fail(Context& ctx, std::string_view command, const Status& st) {
  ctx.err << "orvoadmin " << command << ": " << st.message() << "\n";
  return kExitFailure;
}

int Misuse(Context& ctx, std::string_view command, std::string_view message) {
  ctx.err << "orvoadmin " << command << ": " << message << "\n";
  for (const auto& c : Commands())
    if (c.name == command) ctx.err << "Usage: orvoadmin " << c.name << " " << c.synopsis << "\n";
  return kExitUsage;
}

}  // namespace orvoadmin
