/*
 * Turns arguments into an option map in two passes. The arguments are joined into one line and cut
 * into tokens, so quotes may open in one argument and close in another; then a scan collects each
 * option's value and stores it when the next option or the end arrives.
 */
#include "lumet/cmdline.h"

#include "lumet/strings.h"

namespace lumet {

namespace {

std::vector<std::string> Tokenise(const std::string& line) {
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    std::string t = Trim(cur);
    // Runs of spaces and an empty pair of quotes leave no token.
    if (!t.empty()) tokens.push_back(std::move(t));
    cur.clear();
  };
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return tokens;
}

}  // namespace

CmdLine NewCmdLine(const std::vector<std::string>& args, std::string_view prefix) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  CmdLine cl;
  std::string leading;  // tokens before the first option
  std::string name;
  std::string value;
  bool haveName = false;
  auto commit = [&] {
    if (haveName) cl.opts_[name] = value;
  };
  for (auto& tok : Tokenise(joined)) {
    if (tok.compare(0, prefix.size(), prefix) == 0) {
      commit();
      // For "x y -config c" the value starts as "x y" and ends as "x y c"; later options start
      // empty.
      value = haveName ? std::string() : leading;
      name = tok;
      haveName = true;
    } else if (haveName) {
      if (!value.empty()) value += ' ';
      value += tok;
    } else {
      if (!leading.empty()) leading += ' ';
      leading += tok;
    }
  }
  // The last option has no successor to store it.
  commit();
  return cl;
}

CmdLine NewCmdLine(int argc, char** argv, std::string_view prefix) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return NewCmdLine(args, prefix);
}

}  // namespace lumet
