/*
 * Compares GenKeyFromSeed with a second HMAC_DRBG built here from plain HMAC calls, over several
 * output lengths and with single seed bits flipped. GenKey itself draws a new seed each time, so
 * its tests look only at properties: outputs differ, large buffers are filled and empty ones
 * succeed.
 */
#include "endec/key/genkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

#include "util/hex.h"

namespace endec {
namespace {

// HMAC_DRBG with HMAC-SHA-512 written from NIST SP 800-90A 10.1.2 for
// comparison: Instantiate(seed material), then one Generate of n bytes.
class ReferenceHmacDrbg {
 public:
  // The standard's starting state: K is 64 zero bytes and V is 64 bytes of 0x01, the SHA-512
  // output length.
  explicit ReferenceHmacDrbg(std::string_view seedMaterial)
      : k_(64, '\0'), v_(64, '\x01') {
    Update(seedMaterial);
  }
  std::string Generate(size_t n) {
    std::string out;
    while (out.size() < n) {
      v_ = Hmac(k_, v_);
      out += v_;
    }
    // Closes the request as the standard requires; it changes only the state, not the bytes
    // already in out.
    Update({});
    return out.substr(0, n);
  }

 private:
  static std::string Hmac(const std::string& key, const std::string& data) {
    unsigned int len = 0;
    std::string out(64, '\0');
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  void Update(std::string_view provided) {
    // The separator is added as a char. Written as a string literal, the zero byte would end the
    // string and drop out of the HMAC input.
    k_ = Hmac(k_, v_ + '\x00' + std::string(provided));
    v_ = Hmac(k_, v_);
    if (provided.empty()) return;
    k_ = Hmac(k_, v_ + '\x01' + std::string(provided));
    v_ = Hmac(k_, v_);
  }
  std::string k_, v_;
};

TEST(GenKey, IsHmacDrbgSha512OverTheSeed) {
  std::string seed;
  for (size_t i = 0; i < kGenKeySeedSize; ++i) seed += static_cast<char>(i * 7 + 3);
  // 64 and 65 lie on either side of one HMAC-SHA-512 output, so 65 needs a second round of V.
  for (size_t n : {1u, 32u, 64u, 65u, 1000u}) {
    std::string out(n, '\0');
    ASSERT_TRUE(GenKeyFromSeed(seed, out.data(), n).ok());
    EXPECT_EQ(util::HexEncode(out), util::HexEncode(ReferenceHmacDrbg(seed).Generate(n))) << n;
  }
  // Every seed byte counts: the entropy part and the part OpenSSL calls nonce.
  for (size_t flip : {0u, 38u, 39u, 54u}) {
    // Index 38 is the last entropy byte and 39 the first nonce byte of the 55.
    std::string other = seed;
    other[flip] ^= 1;
    std::string a(32, '\0'), b(32, '\0');
    ASSERT_TRUE(GenKeyFromSeed(seed, a.data(), 32).ok());
    ASSERT_TRUE(GenKeyFromSeed(other, b.data(), 32).ok());
    EXPECT_NE(a, b) << flip;
  }
}

TEST(GenKey, FreshOutputEachCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    crypto::Bytes key(32, '\0');
    ASSERT_TRUE(GenKey(key).ok());
    EXPECT_NE(key, std::string(32, '\0'));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(GenKey, LargeAndEmptyBuffers) {
  crypto::Bytes big(200000, '\0');
  ASSERT_TRUE(GenKey(big).ok());
  // Each 64 KiB request of the generator is filled, including the last.
  for (size_t at : {0u, 65535u, 65536u, 131072u, 199990u})
    EXPECT_NE(big.substr(at, 10), std::string(10, '\0')) << at;
  crypto::Bytes none;
  EXPECT_TRUE(GenKey(none).ok());
}

TEST(GenKey, ShortSeedFails) {
  char out[8];
  // The cause comes from Generate and the text before it from GenKeyFromSeed.
  EXPECT_EQ(GenKeyFromSeed("too short", out, sizeof out).message(),
            "fail to generate key, seed too short");
}

}  // namespace
}  // namespace endec
