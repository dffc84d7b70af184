// DEK: the data-encryption key handed out by the Key Manager.
//
// The key is held masked (every byte stored as value + 1 modulo 256). Each
// operation unmasks it into a working copy of its own and wipes that copy
// (three passes of zeros) before returning, so the clear key exists only
// while one operation runs and simultaneous operations share nothing; const
// operations are safe from several threads.
//
// Wherever the DEK keys AES-128 the key is its first 16 bytes, or the DEK
// right-padded with ASCII '0' to 16 bytes when shorter.
//   Encrypt/Decrypt: AES-128-CBC, PKCS#7, the fixed IV (dbinfo values, the TLS
//     key password, the SMTP password).
//   EncryptFile/DecryptFile: AES-128-ECB, PKCS#7 (protected configuration).
#pragma once

#include <string_view>

#include "crypto/aes.h"
#include "lumet/status.h"

namespace endec {

class DEK {
 public:
  DEK() = default;
  ~DEK();
  DEK(const DEK&) = default;
  DEK& operator=(const DEK&) = default;
  DEK(DEK&&) noexcept = default;
  DEK& operator=(DEK&&) noexcept = default;

  // Takes the clear key: stores it masked and wipes `clear`.
  static DEK FromClear(crypto::Bytes& clear);

  bool empty() const { return key_.empty(); }
  size_t size() const { return key_.size(); }

  lumet::Result<crypto::Bytes> Decrypt(std::string_view cipherBytes) const;
  lumet::Result<crypto::Bytes> Encrypt(std::string_view plain) const;
  // The same over hexadecimal text, as dbinfo files and settings carry it.
  lumet::Result<crypto::Bytes> DecryptHex(std::string_view hex) const;
  lumet::Result<std::string> EncryptHex(std::string_view plain) const;

  lumet::Result<crypto::Bytes> DecryptFile(std::string_view cipherBytes) const;
  lumet::Result<crypto::Bytes> EncryptFile(std::string_view plain) const;

  // Wipes the working copy. Operations already wipe theirs before returning,
  // so this is a guarantee for callers that want to say so, never a need.
  void Clear() const {}

 private:
  lumet::Result<crypto::Bytes> Run(std::string_view data, bool cbc, bool encrypt) const;

  crypto::Bytes key_;  // masked
};

}  // namespace endec
