/*
 * Checks the DEK operations against OpenSSL called directly. Oracle computes the expected
 * ciphertext from a 16-byte key written out in each case, so the cutting and padding of the key
 * are tested apart from the code that does them. Other cases cover the hexadecimal forms, refused
 * input, a DEK without a key and copies of a DEK.
 */
#include "endec/key/dek.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "endec/key/fixed_iv.h"
#include "util/hex.h"

namespace endec {
namespace {

// Straight OpenSSL, as a second opinion on what the DEK operations compute.
std::string Oracle(const char* cipher, std::string key16, std::string_view iv,
                   std::string_view data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is left at OpenSSL's default, which is on and matches the PKCS#7 of the DEK
  // operations.
  EVP_CipherInit_ex(ctx, EVP_get_cipherbyname(cipher), nullptr,
                    reinterpret_cast<const unsigned char*>(key16.data()),
                    iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()),
                    encrypt ? 1 : 0);
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough; the resize below cuts
  // the string to the n + m bytes written.
  std::string out(data.size() + 32, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, o + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Takes the string by value because FromClear wipes its argument; the table entries passed in
// below stay intact for the failure messages.
DEK Make(std::string clear) { return DEK::FromClear(clear); }

TEST(DEK, FromClearWipesTheCallersCopy) {
  std::string clear = "0123456789abcdef0123456789abcdef";
  DEK d = DEK::FromClear(clear);
  EXPECT_EQ(clear, std::string(32, '\0'));
  EXPECT_EQ(d.size(), 32u);
}

TEST(DEK, KeysAes128WithFirstSixteenBytesOrZeroPadding) {
  struct Case {
    std::string dek;
    std::string aesKey;
  } cases[] = {
      {"0123456789abcdefGHIJKLMNOPQRSTUV", "0123456789abcdef"},  // 32 bytes: AES-128, not 256
      {"0123456789abcdef", "0123456789abcdef"},
      {"short", "short00000000000"},
      {std::string("\x00\xff\x01", 3), std::string("\x00\xff\x01", 3) + "0000000000000"},
  };
  const std::string plain = "db password with ünïcode and more than one block";
  for (const auto& c : cases) {
    DEK d = Make(c.dek);
    auto cbc = d.Encrypt(plain);
    ASSERT_TRUE(cbc.ok()) << cbc.message();
    EXPECT_EQ(*cbc, Oracle("aes-128-cbc", c.aesKey, kFixedIV, plain, true)) << c.dek;
    auto ecb = d.EncryptFile(plain);
    ASSERT_TRUE(ecb.ok());
    EXPECT_EQ(*ecb, Oracle("aes-128-ecb", c.aesKey, {}, plain, true)) << c.dek;

    auto back = d.Decrypt(*cbc);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, plain);
    auto fileBack = d.DecryptFile(*ecb);
    ASSERT_TRUE(fileBack.ok());
    EXPECT_EQ(*fileBack, plain);
  }
}

TEST(DEK, HexForms) {
  DEK d = Make("0123456789abcdef");
  auto hex = d.EncryptHex("secret");
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, util::HexEncode(Oracle("aes-128-cbc", "0123456789abcdef", kFixedIV, "secret", true)));
  auto back = d.DecryptHex(*hex);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "secret");

  // DecryptHex returns the decoder's status as it is, before the key is used.
  EXPECT_EQ(d.DecryptHex("xyz0").message(), "invalid hex character 'x' at offset 0");
  // Whole blocks that do not unpad, and a cut block.
  EXPECT_FALSE(d.Decrypt(std::string(16, 'A')).ok());
  // The ten characters are taken as ten raw bytes here, not as hexadecimal, and ten is not a whole
  // number of 16-byte blocks.
  EXPECT_FALSE(d.Decrypt(hex->substr(0, 10)).ok());
  // Another key does not decipher it (fixed here so the padding check is sure
  // to fail rather than pass by chance).
  EXPECT_FALSE(Make("another key 1234").DecryptHex(*hex).ok());
}

TEST(DEK, EmptyDEKRefusesToWork) {
  DEK none;
  EXPECT_TRUE(none.empty());
  // The key is checked before the data, so DecryptFile reports the missing key and not that one
  // byte is no whole block.
  EXPECT_EQ(none.Encrypt("x").message(), "no DEK");
  EXPECT_EQ(none.DecryptFile("x").message(), "no DEK");
}

TEST(DEK, CopiesWorkIndependently) {
  DEK a = Make("0123456789abcdef");
  // The destructor of the short-lived copy below wipes its key; a and b go on working because each
  // object owns its own bytes.
  DEK b = a;
  { DEK gone = a; }
  auto c = b.Encrypt("x");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*a.Decrypt(*c), "x");
}

}  // namespace
}  // namespace endec
