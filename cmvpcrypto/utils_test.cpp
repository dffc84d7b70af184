#include "cmvpcrypto/utils.h"

#include <gtest/gtest.h>

namespace cmvp {
namespace {

TEST(CmvpBase64, EncodesGroupsAndPadsTheLastOne) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
  }
}

TEST(CmvpBase64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"YWJj\nZGVm", "abc"},     // line break ends the input
      {"YWJj ZGVm", "abc"},      // so does a space
      {"YWI=ZGVm", "ab"},        // and the first "="
      {"YW", "a"},               // final group of 2 gives 1 byte
      {"YWJ", "ab"},             // of 3 gives 2
      {"YWJjZ", "abc"},          // a single leftover character gives nothing
      {"-_8", ""},               // URL-safe alphabet is not ours
      {std::string("YWJj\0ZGVm", 9), "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
}

TEST(CmvpHex, RoundTripAndRefusals) {
  EXPECT_EQ(hexStr(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hexstr_to_char("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hexstr_to_char("abc"), "");   // odd length
  EXPECT_EQ(hexstr_to_char("zz00"), "");  // not hex
  EXPECT_EQ(hexstr_to_char(""), "");
}

TEST(CmvpPkcs5, PadsOneToAWholeBlock) {
  EXPECT_EQ(pksc5_encode("", 8), std::string(8, '\x08'));
  EXPECT_EQ(pksc5_encode("1234567", 8), std::string("1234567\x01"));
  EXPECT_EQ(pksc5_encode("12345678", 8), "12345678" + std::string(8, '\x08'));
  EXPECT_EQ(pksc5_encode("123456789", 16).size(), 16u);
}

TEST(CmvpPkcs5, DecodeRemovesThePadCountAndRefusesBadCounts) {
  EXPECT_EQ(*pksc5_decode("1234567\x01", 8), "1234567");
  EXPECT_EQ(*pksc5_decode(std::string(8, '\x08'), 8), "");
  EXPECT_FALSE(pksc5_decode("", 8).ok());
  EXPECT_FALSE(pksc5_decode(std::string("1234567\0", 8), 8).ok());
  EXPECT_FALSE(pksc5_decode("1234567\x09", 8).ok());
  EXPECT_FALSE(pksc5_decode("\x05\x05", 8).ok());  // more than there is
}

}  // namespace
}  // namespace cmvp
