// Command-line reader shared by both daemons.
//
// The arguments after the program name are joined with single spaces and cut
// into tokens at spaces outside double quotes (quotes are dropped, spaces
// inside them kept). A token starting with the prefix names an option; the
// tokens up to the next option are its value, joined with single spaces. A
// later occurrence of an option wins; tokens before the first option go in
// front of the first option's value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumet {

class CmdLine {
 public:
  bool Has(const std::string& name) const { return opts_.count(name) != 0; }
  // The option's value; empty when absent or given without a value.
  std::string Get(const std::string& name) const {
    auto it = opts_.find(name);
    return it == opts_.end() ? std::string() : it->second;
  }
  const std::map<std::string, std::string>& Options() const { return opts_; }

 private:
  friend CmdLine NewCmdLine(const std::vector<std::string>&, std::string_view);
  std::map<std::string, std::string> opts_;
};

// args excludes the program name.
CmdLine NewCmdLine(const std::vector<std::string>& args, std::string_view prefix = "-");
CmdLine NewCmdLine(int argc, char** argv, std::string_view prefix = "-");

}  // namespace lumet
