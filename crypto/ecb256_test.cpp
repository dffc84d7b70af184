#include "crypto/ecb256.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/aes.h"
#include "util/hex.h"

namespace crypto {
namespace {

// A fixed seed gives the same bytes on every run, so a failing case can be repeated.
Bytes Random(size_t n, unsigned seed) {
  Bytes b(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// The engines this processor can run: OpenSSL's everywhere, the vector one
// where the instructions exist.
std::vector<Ecb256::Engine> Engines() {
  std::vector<Ecb256::Engine> e{Ecb256::Engine::Evp};
  if (Ecb256::VectorAvailable()) e.push_back(Ecb256::Engine::Best);
  // The static initializer prints the line once per process, however many tests call this.
  static const bool said = [] {
    std::printf("vector AES %s\n", Ecb256::VectorAvailable() ? "available" : "not available");
    return true;
  }();
  (void)said;
  return e;
}

// OpenSSL's own AES-256-ECB of whole blocks, the reference.
Bytes Reference(const Bytes& key, const Bytes& plain) {
  AES256 aes;
  EXPECT_TRUE(aes.Init(key).ok());
  auto c = aes.Encrypt(plain, false);
  EXPECT_TRUE(c.ok()) << c.message();
  // A failed encryption is recorded by the expectation above and yields an empty string, so the
  // caller's comparison still runs.
  return c.value_or("");
}

// Works in place both ways, so the decryption starts from the ciphertext just checked.
TEST(Ecb256, KnownAnswer) {
  // FIPS-197 appendix C.3.
  const Bytes key = *util::HexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes pt = *util::HexDecode("00112233445566778899aabbccddeeff");
  for (auto engine : Engines()) {
    Ecb256 ecb(key, engine);
    Bytes b = pt;
    ASSERT_TRUE(ecb.Encrypt(b.data(), b.data(), b.size()).ok());
    EXPECT_EQ(util::HexEncode(b), "8ea2b7ca516745bfeafc49904b496089");
    ASSERT_TRUE(ecb.Decrypt(b.data(), b.data(), b.size()).ok());
    EXPECT_EQ(b, pt);
  }
}

// Lengths around the 16-block step and the four-block register of the
// vector engine, in place and apart, from and to addresses of any alignment.
TEST(Ecb256, MatchesOpenSslForEveryLengthAndAlignment) {
  struct Case {
    size_t blocks;
    size_t inShift, outShift;  // bytes past a 64-byte boundary
    bool inPlace;
  };
  const Case cases[] = {
      {0, 0, 0, true},    {1, 0, 0, true},   {2, 3, 3, true},   {3, 0, 7, false},
      {4, 0, 0, true},    {5, 1, 0, false},  {15, 0, 0, true},  {16, 0, 0, true},
      {17, 5, 5, true},   {19, 0, 9, false}, {32, 63, 1, false}, {35, 8, 8, true},
      {48, 0, 0, true},   {51, 2, 2, false}, {63, 0, 17, false}, {64, 0, 0, true},
      {65536, 0, 0, true}, {65539, 13, 0, false}, {65555, 0, 0, true},
  };
  const Bytes keys[] = {Random(32, 1), Bytes(32, '\0'), Bytes("short key")};
  for (auto engine : Engines()) {
    for (const auto& key : keys) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("engine {} key {} blocks {} shifts {}/{} in place {}",
                                 engine == Ecb256::Engine::Evp ? "evp" : "best",
                                 util::HexEncode(key), c.blocks, c.inShift, c.outShift, c.inPlace));
        const Bytes plain = Random(c.blocks * 16, static_cast<unsigned>(c.blocks));
        Bytes padded = key;
        padded.resize(32, '0');
        const Bytes want = Reference(padded, plain);
        Ecb256 ecb(key, engine);
        // Buffers with room before and guard bytes after.
        Bytes in(plain.size() + 128, 'g'), out(plain.size() + 128, 'g');
        char* src = in.data() + c.inShift;
        char* dst = c.inPlace ? src : out.data() + c.outShift;
        std::copy(plain.begin(), plain.end(), src);
        ASSERT_TRUE(ecb.Encrypt(src, dst, plain.size()).ok());
        ASSERT_EQ(Bytes(dst, plain.size()), want);
        EXPECT_EQ(dst[plain.size()], 'g');
        ASSERT_TRUE(ecb.Decrypt(dst, dst, plain.size()).ok());
        ASSERT_EQ(Bytes(dst, plain.size()), plain);
      }
    }
  }
}

// 40 bytes are two blocks and 8 bytes over; those 8 must come through unchanged.
TEST(Ecb256, PartialBlockAtTheEndIsLeftAlone) {
  for (auto engine : Engines()) {
    Ecb256 ecb(Random(32, 2), engine);
    Bytes b = Random(40, 3);
    const Bytes before = b;
    ASSERT_TRUE(ecb.Encrypt(b.data(), b.data(), b.size()).ok());
    EXPECT_EQ(b.substr(32), before.substr(32));
    EXPECT_NE(b.substr(0, 32), before.substr(0, 32));
  }
}

TEST(Ecb256, CopiesKeepTheKey) {
  const Bytes key = Random(32, 4), plain = Random(64, 5);
  Ecb256 a(key);
  // Starts with a different key, so the assignment has to replace the key and any schedule already
  // built.
  Ecb256 b(Bytes(32, 'x'));
  b = a;
  Ecb256 c(a);
  Bytes x = plain, y = plain;
  ASSERT_TRUE(b.Encrypt(x.data(), x.data(), x.size()).ok());
  ASSERT_TRUE(c.Encrypt(y.data(), y.data(), y.size()).ok());
  EXPECT_EQ(x, Reference(key, plain));
  EXPECT_EQ(y, x);
}

}  // namespace
}  // namespace crypto
