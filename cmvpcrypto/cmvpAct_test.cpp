/*
 * Exercises failure paths and cross-checks: the reduced base64 and AES code against the full code,
 * and results from four threads against results computed beforehand on one. Most expected values
 * come from the code under test, so these tests prove agreement and round trips, not fixed
 * ciphertexts. Output strings start with marker text, which shows whether a call wrote to them.
 */
#include "cmvpcrypto/cmvpAct.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cmvpcrypto/AESCrypter.h"
#include "cmvpcrypto/aes_reduced.h"
#include "cmvpcrypto/utils.h"

namespace cmvp {
namespace {

TEST(CmvpCreateRSA, PrintsWhyAKeyCannotBeRead) {
  // The message goes to stdout, so capture starts before the call. Reading it ends the capture,
  // which is why the second call needs a new one.
  testing::internal::CaptureStdout();
  EXPECT_EQ(createRSA("not a key", true), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create RSA");
  testing::internal::CaptureStdout();
  EXPECT_EQ(createRSA("", false), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create RSA");
}

TEST(CmvpAESCrypter, FailureLeavesTheOutputAsItWas) {
  AESCrypter enc(std::string(16, 'k'), std::string(16, 'i'));
  std::string ct;
  ASSERT_TRUE(enc.Encrypt("some plaintext", ct));
  // The 14 bytes of plaintext are padded to one 16-byte block.
  EXPECT_EQ(ct.size(), 16u);

  AESCrypter wrong(std::string(16, 'w'), std::string(16, 'i'));
  std::string out = "untouched";
  EXPECT_FALSE(wrong.Decrypt(ct, out));
  EXPECT_EQ(out, "untouched");

  AESCrypter shortKey(std::string(15, 'k'), std::string(16, 'i'));
  EXPECT_FALSE(shortKey.Encrypt("x", out));
  EXPECT_EQ(out, "untouched");
}

TEST(CmvpAESCrypter, UpdateOfNothingGivesNothing) {
  AESCrypter aes("0123456789abcdef", "fedcba9876543210");
  ASSERT_TRUE(aes.Setup(AESCrypter::kEncrypt));
  // The old text shows that a successful Update replaces the output even when it produces no
  // bytes.
  std::string out = "stale";
  EXPECT_TRUE(aes.Update("", out));
  EXPECT_EQ(out, "");
}

TEST(CmvpReducedBase64, FilterAgreesWithUtilsOnWellFormedText) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foobar", std::string(100, '\xee')}) {
    EXPECT_EQ(reduced::base64Encode(s), base64_encode(s)) << s;
    EXPECT_EQ(reduced::base64Decode(base64_encode(s)), s) << s;
  }
}

TEST(CmvpReducedAes, MatchesTheFullPathAndFailsCleanly) {
  const std::string key = base64_encode(std::string(16, 'k'));
  const std::string iv = base64_encode(std::string(16, 'i'));
  const std::string data = base64_encode("reduced and full agree");
  auto full = AESEnc(key, iv, data);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*reduced::AESEnc(key, iv, data), *full);
  // AESDec gives back the base64 text that AESEnc took, not the decoded bytes.
  EXPECT_EQ(*reduced::AESDec(key, iv, *full), data);
  EXPECT_FALSE(reduced::AESDec(base64_encode(std::string(16, 'w')), iv, *full).ok());
}

// Calls share nothing: the same answers come back from several threads at once.
TEST(CmvpAct, ConcurrentCallsAgree) {
  const std::string key8 = base64_encode("8bytekey");
  const std::string want = *DESEnc(key8, "concurrent");
  const std::string aesKey = base64_encode(std::string(16, 'a'));
  const std::string aesWant = *AESEnc(aesKey, aesKey, base64_encode("concurrent"));
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (DESEnc(key8, "concurrent").value_or("") != want) ++mismatches[t];
        if (AESEnc(aesKey, aesKey, base64_encode("concurrent")).value_or("") != aesWant) ++mismatches[t];
      }
    });
  }
  // All threads must finish before the counters are read and the captured locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace cmvp
