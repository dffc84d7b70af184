// AESCrypter: AES-128-CBC with PKCS#7 padding over one OpenSSL cipher
// context, the cipher behind encAes/decAes.
//
// The key length handed to the cipher is the key's own length; AES-128 takes
// only 16, so a longer key works with its first 16 bytes and the first 16
// bytes of the IV are the IV. A key or IV shorter than 16 bytes is refused
// (Setup fails) instead of being read past its end.
//
// An object is used by one thread at a time; it owns its context.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace cmvp {

class AESCrypter {
 public:
  static constexpr int kEncrypt = 0;
  static constexpr int kDecrypt = 1;

  AESCrypter(std::string key, std::string iv);
  AESCrypter(const char* key, const char* iv);
  ~AESCrypter();
  AESCrypter(const AESCrypter&) = delete;
  AESCrypter& operator=(const AESCrypter&) = delete;

  void Init();
  int BlockSize() const { return 16; }
  bool Setup(int mode);
  // Empty input gives true and no output.
  bool Update(const std::string& in, std::string& out);
  bool Final(std::string& out);
  // Setup, Update, Final. On failure `out` is left as it was.
  bool Encrypt(const std::string& in, std::string& out);
  bool Decrypt(const std::string& in, std::string& out);

 private:
  bool Run(int mode, const std::string& in, std::string& out);

  int mode = kEncrypt;
  std::string key;
  std::string iv;
  EVP_CIPHER_CTX* context = nullptr;
  const EVP_CIPHER* cipher = nullptr;
};

}  // namespace cmvp
