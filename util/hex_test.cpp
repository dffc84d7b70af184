/*
 * Checks the hex conversion in both directions, over the full range of byte values and on
 * malformed text with its exact error messages.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(HexText, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = HexDecode(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, all);
}

TEST(HexText, DecodeAcceptsUpperCase) {
  auto v = HexDecode("ABcd");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "\xab\xcd");
}

TEST(HexText, DecodeRefusesBrokenText) {
  // Both "abc" and "00 " have an odd length, but the second ends in a non-hex character, and that
  // error takes precedence.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "odd length hex string"},
      {"0g", "invalid hex character 'g' at offset 1"},
      {"zz00", "invalid hex character 'z' at offset 0"},
      {"00 ", "invalid hex character ' ' at offset 2"},
  };
  for (const auto& c : cases) {
    auto v = HexDecode(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace util
