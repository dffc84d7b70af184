/*
 * Tests the AES objects against published vectors and against each other: padded and unpadded
 * calls, split and one-shot operations, and in-place and copying forms must agree. Many cases
 * depend on the context staying open after a call without final and closing after one with it. The
 * last part tests the base64 helpers of the same namespace, including the input they refuse.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

namespace crypto {
namespace {

// Reads two digits at a time and ignores an odd last one; std::stoi throws if a pair does not
// start with a hex digit.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
std::string ToHex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Iterating as unsigned char keeps bytes above 127 from becoming negative indexes.
  for (unsigned char c : b) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}

TEST(AES, KnownAnswerEcbWithoutPadding) {
  // FIPS-197 appendix C vectors, one block each, final unset (no padding).
  struct Case { bool wide; const char* key; const char* pt; const char* ct; };
  const Case cases[] = {
      {false, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {true, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    AES128 a128;
    AES256 a256;
    AES& aes = c.wide ? static_cast<AES&>(a256) : static_cast<AES&>(a128);
    ASSERT_TRUE(aes.Init(Hex(c.key)).ok());
    auto ct = aes.Encrypt(Hex(c.pt), false);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(ToHex(*ct), c.ct);
    // Decryption has its own context, so it works although the encryption above was never
    // finished.
    auto pt = aes.Decrypt(*ct, false);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(ToHex(*pt), c.pt);
  }
}

TEST(AES, FinalAddsAndStripsPkcs7Padding) {
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 32u}) {
    AES256 aes;
    ASSERT_TRUE(aes.Init("k").ok());
    Bytes pt(len, 'x');
    auto ct = aes.Encrypt(pt, true);
    ASSERT_TRUE(ct.ok());
    // Padding always adds 1 to 16 bytes: 15 bytes become 16, but 16 become 32, and empty input
    // gives one full block.
    EXPECT_EQ(ct->size(), (len / 16 + 1) * 16) << len;
    auto back = aes.Decrypt(*ct, true);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, pt);
  }
}

TEST(AES, BlockwiseDecryptThenFinal) {
  AES256 aes;
  ASSERT_TRUE(aes.Init("key").ok());
  Bytes pt(40, 'a');
  auto ct = aes.Encrypt(pt, true);  // 48 bytes
  ASSERT_TRUE(ct.ok());
  // The first 16 of the 48 bytes give 16 bytes of plaintext, and the other 32 give 24 once the
  // padding is stripped, 40 in all. Padding is off for the first call and on for the second,
  // within one context.
  auto first = aes.Decrypt(std::string_view(*ct).substr(0, 16), false);
  auto rest = aes.Decrypt(std::string_view(*ct).substr(16), true);
  ASSERT_TRUE(first.ok() && rest.ok());
  EXPECT_EQ(*first + *rest, pt);
}

TEST(AES, BadPaddingFailsFinalButNotBlockwise) {
  AES128 aes;
  ASSERT_TRUE(aes.Init("key").ok());
  // The block ends in 'z', which is 122 and above 16, so it cannot pass as a pad count when it is
  // decrypted with final set.
  auto ct = aes.Encrypt(Bytes(16, 'z'), false);  // no padding block
  ASSERT_TRUE(ct.ok());
  auto bad = aes.Decrypt(*ct, true);
  EXPECT_FALSE(bad.ok());
  // Only the prefix is compared, because the rest is OpenSSL's own error text.
  EXPECT_EQ(bad.message().rfind("fail to call DecryptFinal, ", 0), 0u) << bad.message();
  // Ends the encryption left open above. The key stays, so no new Init is needed.
  aes.NewCtx();
  auto raw = aes.Decrypt(*ct, false);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, Bytes(16, 'z'));
}

TEST(AES, InPlaceFormsMatchTheCopyingOnes) {
  struct Case { size_t len; bool final; };
  // The cases without final use whole blocks, since a partial block would be held back in the
  // context and missing from the output.
  const Case cases[] = {{0, true}, {15, true}, {16, true}, {33, true}, {16, false}, {64, false}};
  for (const auto& c : cases) {
    AES256 ref, inPlace;
    ASSERT_TRUE(ref.Init("in place key").ok());
    ASSERT_TRUE(inPlace.Init("in place key").ok());
    const Bytes pt(c.len, 'p');
    auto want = ref.Encrypt(pt, c.final);
    ASSERT_TRUE(want.ok());
    // The 16 spare bytes take the padding: 16 bytes with final set grow to 32 in the same buffer.
    Bytes buf = pt + Bytes(16, '\0');
    auto n = inPlace.EncryptInPlace(buf.data(), c.len, c.final);
    ASSERT_TRUE(n.ok()) << n.message();
    EXPECT_EQ(buf.substr(0, *n), *want) << c.len;
    auto back = inPlace.DecryptInPlace(buf.data(), *n, c.final);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(buf.substr(0, *back), pt) << c.len;
  }
}

TEST(AES, CbcChainsAcrossCallsAndMatchesOneShot) {
  const Bytes iv = "0123456789abcdef";
  AES128 one, parts;
  ASSERT_TRUE(one.Init("sixteen byte key", iv).ok());
  ASSERT_TRUE(parts.Init("sixteen byte key", iv).ok());
  Bytes pt(50, 'q');
  auto whole = one.Encrypt(pt, true);
  // 32 bytes come out here and 32 more from the remaining 18 plus padding, matching the 64 of the
  // one-shot call. If the second call started again from the IV, its blocks would differ.
  auto a = parts.Encrypt(std::string_view(pt).substr(0, 32), false);
  auto b = parts.Encrypt(std::string_view(pt).substr(32), true);
  ASSERT_TRUE(whole.ok() && a.ok() && b.ok());
  EXPECT_EQ(*whole, *a + *b);
}

TEST(AES, KeyIsPaddedWithZeroDigitsOrCut) {
  struct Case { const char* given; const char* effective; };
  const Case cases[] = {
      {"0123456789", "0123456789000000"},
      {"0123456789abcdefXYZW", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    AES128 given, effective;
    ASSERT_TRUE(given.Init(c.given).ok());
    ASSERT_TRUE(effective.Init(c.effective).ok());
    // The text is exactly 16 bytes, so a full block comes out without final.
    EXPECT_EQ(*given.Encrypt("block of 16 byte", false), *effective.Encrypt("block of 16 byte", false));
  }
}

TEST(AES, EndecBytesSelectsCipherByKeyLength) {
  const Bytes data = "some data";
  const Bytes key32(32, 'K');
  auto c32 = endecBytes(key32, data, true);
  AES256 a256;
  ASSERT_TRUE(a256.Init(key32).ok());
  EXPECT_EQ(*c32, *a256.Encrypt(data, true));
  // Any length other than 32 selects AES-128, so this must equal encryption with the first 16
  // bytes of the key.
  auto c20 = endecBytes(Bytes(20, 'K'), data, true);
  AES128 a128;
  ASSERT_TRUE(a128.Init(Bytes(16, 'K')).ok());
  EXPECT_EQ(*c20, *a128.Encrypt(data, true));
  EXPECT_EQ(*endecBytes(key32, *c32, false), data);
}

TEST(ClearKey, ZeroesEveryByte) {
  Bytes k = "secret";
  ClearKey(k);
  // Clearing overwrites the bytes but keeps the length at 6.
  EXPECT_EQ(k, Bytes(6, '\0'));
}

}  // namespace
}  // namespace crypto

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

TEST(Base64, RoundTripAndRefusals) {
  // The length is passed explicitly because the literal contains a NUL, which would otherwise end
  // the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, plain);
  }
  // These are a wrong length, a character outside the alphabet and a trailing line break. This
  // decoder is stricter than cmvp::base64_decode, which reads "Zm9v\n" as "foo".
  for (const char* bad : {"Zg=", "Z!==", "Zm9v\n"}) EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace crypto
