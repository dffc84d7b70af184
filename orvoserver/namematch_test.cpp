#include "orvoserver/namematch.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(MatchName, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*", "a.txt", true},
      {"*", "", true},
      {"*.txt", "a.txt", true},
      {"*.TXT", "a.txt", false},        // the shell rule keeps case
      {"readme.txt", "README.TXT", true},  // equality ignores it
      {"ÉTÉ.doc", "été.doc", true},
      {"a?c", "abc", true},
      {"a?c", "a한c", true},            // "?" is one code point
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[가-힣]*", "한글.txt", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*a*b", "xaYb", true},
      {"*a*b", "xaYbc", false},
      {"a*", "abc/d", false},           // "*" never takes a "/"
      {"[", "[", true},                 // malformed, but equal
      {"[", "a", false},
      {"[]a]", "a", false},             // malformed class
      {"a[", "a[", true},
      {"[a-]", "a", false},
      {"x\\", "x", false},              // trailing escape
      {"*.doc[", "a.doc", false},       // malformed after a star
      {"~$*", "~$report.docx", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchName(c.pattern, c.name), c.want) << c.pattern << " / " << c.name;
}

TEST(ShellMatch, MalformedPatternsAreErrors) {
  for (const char* p : {"[", "[]", "[a-", "[^", "a\\", "[a-]", "*[z"}) {
    auto m = ShellMatch(p, "zzz");
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.message(), "syntax error in pattern");
  }
  // Reported even when an earlier part already fails to match.
  EXPECT_FALSE(ShellMatch("b[", "a").ok());
  EXPECT_TRUE(ShellMatch("[]]", "]").ok() == false);
}

TEST(EqualFold, Text) {
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(EqualFold("\xff" "A", "\xff" "a"));  // invalid bytes compare exactly
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
}

}  // namespace
}  // namespace orvo
