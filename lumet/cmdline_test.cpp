/*
 * Checks the option reader through its public functions: a table compares whole option maps for
 * the joining, quoting and precedence rules, and a second test covers lookups of present and
 * absent options.
 */
#include "lumet/cmdline.h"

#include <gtest/gtest.h>

namespace lumet {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> want;
};

TEST(CmdLine, Rules) {
  // In the quoted case the quotes open in one argument and close in the next, so "/opt/my" and
  // "conf" become one token with its space. Whole maps are compared, so a surplus option fails a
  // case too.
  const Case cases[] = {
      {"empty", {}, {}},
      {"flag without value", {"-version"}, {{"-version", ""}}},
      {"value per option", {"-config", "/etc/orvo", "-level", "warn"},
       {{"-config", "/etc/orvo"}, {"-level", "warn"}}},
      {"quoted value with space",
       {"-config", "\"/opt/my", "conf\"", "-level", "warn"},
       {{"-config", "/opt/my conf"}, {"-level", "warn"}}},
      {"quotes inside one argument", {"-config", "\"a b\""}, {{"-config", "a b"}}},
      {"several tokens joined", {"-src", "a", "b", "-dst", "c"}, {{"-src", "a b"}, {"-dst", "c"}}},
      {"later occurrence wins", {"-level", "trace", "-level", "warn"}, {{"-level", "warn"}}},
      {"leading tokens go to the first option", {"x", "y", "-config", "c", "-level", "info"},
       {{"-config", "x y c"}, {"-level", "info"}}},
      {"leading tokens, first option without value", {"x", "-help"}, {{"-help", "x"}}},
      {"extra spaces dropped", {"  -level  ", "   ", "trace "}, {{"-level", "trace"}}},
      {"double dash kept", {"--help"}, {{"--help", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCmdLine(c.args).Options(), c.want) << c.name;
  }
}

TEST(CmdLine, PresenceAndDefaults) {
  // Get gives an empty string both for "-copy", which has no value, and for the absent "-dst"; Has
  // tells them apart.
  auto cl = NewCmdLine({"-copy", "-src", "/a"});
  EXPECT_TRUE(cl.Has("-copy"));
  EXPECT_EQ(cl.Get("-copy"), "");
  EXPECT_EQ(cl.Get("-src"), "/a");
  EXPECT_FALSE(cl.Has("-dst"));
  EXPECT_EQ(cl.Get("-dst"), "");
}

}  // namespace
}  // namespace lumet
