/*
 * The byte-level operations are one-line calls into Run, which undoes the key mask, keys a fresh
 * AES-128 object and enciphers or deciphers with padding; its flags choose CBC or ECB and the
 * direction. The hexadecimal forms add a decode before Decrypt or an encode after Encrypt. A
 * failing step returns its status unchanged.
 */
#include "endec/key/dek.h"

#include "endec/key/fixed_iv.h"
#include "util/hex.h"

namespace endec {

using lumet::Result;
using lumet::Status;

DEK::~DEK() { crypto::ClearKey(key_); }

DEK DEK::FromClear(crypto::Bytes& clear) {
  DEK d;
  d.key_.resize(clear.size());
  // The unsigned arithmetic wraps: 0xff is stored as 0x00 and 0x00 as 0x01, and the subtraction in
  // Run turns both back.
  for (size_t i = 0; i < clear.size(); ++i)
    d.key_[i] = static_cast<char>(static_cast<unsigned char>(clear[i]) + 1);
  crypto::ClearKey(clear);
  return d;
}

Result<crypto::Bytes> DEK::Run(std::string_view data, bool cbc, bool encrypt) const {
  if (key_.empty()) return Status::Error("no DEK");
  crypto::Bytes decKey(key_.size(), '\0');
  for (size_t i = 0; i < key_.size(); ++i)
    decKey[i] = static_cast<char>(static_cast<unsigned char>(key_[i]) - 1);
  crypto::AES128 aes;  // wipes its own copy of the key when it goes
  Status st = aes.Init(decKey, cbc ? kFixedIV : std::string_view());
  // Wiped before st is looked at, so a failed Init leaves no unmasked key behind either.
  crypto::ClearKey(decKey);
  if (!st.ok()) return st;
  return encrypt ? aes.Encrypt(data, true) : aes.Decrypt(data, true);
}

Result<crypto::Bytes> DEK::Decrypt(std::string_view c) const { return Run(c, true, false); }
Result<crypto::Bytes> DEK::Encrypt(std::string_view p) const { return Run(p, true, true); }
Result<crypto::Bytes> DEK::DecryptFile(std::string_view c) const { return Run(c, false, false); }
Result<crypto::Bytes> DEK::EncryptFile(std::string_view p) const { return Run(p, false, true); }

Result<crypto::Bytes> DEK::DecryptHex(std::string_view hex) const {
  auto bytes = util::HexDecode(hex);
  if (!bytes.ok()) return bytes.status();
  return Decrypt(*bytes);
}

Result<std::string> DEK::EncryptHex(std::string_view plain) const {
  auto c = Encrypt(plain);
  if (!c.ok()) return c.status();
  return util::HexEncode(*c);
}

}  // namespace endec
