// AES cipher objects over OpenSSL EVP.
//
// AES128 and AES256 take a key that is padded with ASCII '0' or cut to the
// cipher's size; without an IV they run ECB, with one CBC. Encrypt/Decrypt
// with final=false handle whole 16-byte blocks and keep the operation open
// (CBC chaining continues); final=true adds or checks PKCS#7 padding and ends
// the operation. An object is used by one thread at a time.
//
// Bytes are carried in std::string throughout the product.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "lumet/status.h"

namespace crypto {

using Bytes = std::string;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual lumet::Status Init(std::string_view key, std::string_view iv = {}) = 0;
  virtual void NewCtx() = 0;
  virtual int BlockSize() const = 0;
  virtual lumet::Result<Bytes> Encrypt(std::string_view data, bool final) = 0;
  virtual lumet::Result<Bytes> Decrypt(std::string_view data, bool final) = 0;
};

class AES : public Cipher {
 public:
  lumet::Status Init(std::string_view key, std::string_view iv = {}) override;
  void NewCtx() override;
  int BlockSize() const override { return 16; }
  lumet::Result<Bytes> Encrypt(std::string_view data, bool final) override;
  lumet::Result<Bytes> Decrypt(std::string_view data, bool final) override;
  // In-place forms for large buffers (one EVP pass, no copy): the len bytes
  // at buf are replaced by their encipherment or decipherment, with the same
  // rules for final as above. With final set, encryption appends the padding,
  // so buf must have room for len + 16 bytes. Both answer the output length.
  lumet::Result<size_t> EncryptInPlace(char* buf, size_t len, bool final);
  lumet::Result<size_t> DecryptInPlace(char* buf, size_t len, bool final);
  ~AES() override;

 protected:
  explicit AES(size_t keySize) : keySize_(keySize) {}

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  lumet::Result<Bytes> Run(std::string_view data, bool final, bool encrypt);
  // Runs the cipher from in to out (the same buffer or apart); out has room
  // for len + 16 bytes.
  lumet::Result<size_t> Process(const char* in, char* out, size_t len, bool final, bool encrypt);

  size_t keySize_;
  Bytes key_;
  Bytes iv_;
  const EVP_CIPHER* cipher_ = nullptr;
  Ctx enc_;
  Ctx dec_;
};

class AES128 : public AES {
 public:
  AES128() : AES(16) {}
};
class AES256 : public AES {
 public:
  AES256() : AES(32) {}
};

// One-shot ECB with PKCS#7 padding: AES-256 when the key is exactly 32 bytes,
// otherwise AES-128 with the key padded or cut to 16.
lumet::Result<Bytes> endecBytes(std::string_view key, std::string_view data, bool encrypt);

// Overwrites the bytes with zeros three times (key material).
void ClearKey(Bytes& key);
void ClearKey(void* p, size_t n);

}  // namespace crypto
