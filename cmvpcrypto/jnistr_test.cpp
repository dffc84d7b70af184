#include "cmvpcrypto/jnistr.h"

#include <gtest/gtest.h>

namespace jnistr {
namespace {

TEST(JniModifiedUtf8, AcceptsWhatTheJvmWrites) {
  const std::string ok[] = {
      "", "plain ascii", "h\xc3\xa9llo",  // 2-byte form
      "\xe2\x82\xac",                    // 3-byte form
      "\xed\xa0\xbd\xed\xb8\x80",        // a surrogate pair, as modified UTF-8 writes U+1F600
      "a\xc0\x80" "b",                   // U+0000
  };
  for (const auto& s : ok) EXPECT_TRUE(isModifiedUtf8(s)) << s;
}

TEST(JniModifiedUtf8, RefusesEverythingElse) {
  const std::string bad[] = {
      "\xff", "ok\xe9x", "\x80",            // stray bytes
      "\xf0\x9f\x98\x80",                   // standard UTF-8 4-byte form
      "\xc1\x81", "\xe0\x81\x81",           // overlong
      "\xe2\x82", "\xc3",                   // cut short
      std::string("a\0b", 3),               // raw NUL
  };
  for (const auto& s : bad) EXPECT_FALSE(isModifiedUtf8(s)) << s;
}

}  // namespace
}  // namespace jnistr
