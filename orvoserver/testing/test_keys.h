#pragma once
// Stands in for the data-encryption key in tests: AES-128-CBC under a fixed
// test key.
#include <gtest/gtest.h>

#include <string>

#include "crypto/aes.h"
#include "orvoserver/keysource.h"
#include "testsupport/secrets.h"
#include "util/hex.h"

namespace orvo::testing {

class TestKeys : public KeySource {
 public:
  lumet::Result<std::string> Decrypt(std::string_view c) override {
    crypto::AES128 aes;
    if (auto st = aes.Init(Key(), kIV); !st.ok()) return st;
    return aes.Decrypt(c, true);
  }
  // What a protected setting holds: the enciphered value in hex.
  static std::string EncryptHex(const std::string& clear) {
    crypto::AES128 aes;
    EXPECT_TRUE(aes.Init(Key(), kIV).ok());
    auto c = aes.Encrypt(clear, true);
    EXPECT_TRUE(c.ok()) << c.message();
    return util::HexEncode(c.value_or(""));
  }

 private:
  static constexpr const char* kKey = "test-dek-16bytes";
  static const char* Key() {
    testsupport::NoteSecret(kKey, "dek");
    return kKey;
  }
  static constexpr const char* kIV = "0123456789abcdef";
};

}  // namespace orvo::testing
