/*
 * Implements the AES objects on OpenSSL's EVP interface. Init stores key and IV and picks the
 * cipher; the copying and in-place calls then all meet in Process, which creates a context on
 * first use and keeps it until a final call or an error. Encryption and decryption have separate
 * contexts, so one object can have both operations open. Init has to succeed before any data is
 * processed.
 */
#include "crypto/aes.h"

#include "crypto/openssl_util.h"

#include <openssl/err.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace crypto {

using lumet::Result;
using lumet::Status;


// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not read
// again.
void ClearKey(void* p, size_t n) {
  for (int pass = 0; pass < 3; ++pass) OPENSSL_cleanse(p, n);
}
void ClearKey(Bytes& key) { ClearKey(key.data(), key.size()); }

AES::~AES() { ClearKey(key_); }

Status AES::Init(std::string_view key, std::string_view iv) {
  // The old key is wiped before assign can overwrite or free its buffer.
  ClearKey(key_);
  key_.assign(key.substr(0, keySize_));
  key_.resize(keySize_, '0');
  iv_.assign(iv);
  // A 16-byte key size without an IV gives "aes-128-ecb"; 32 bytes with one gives "aes-256-cbc".
  std::string name = "aes-" + std::to_string(keySize_ * 8) + (iv_.empty() ? "-ecb" : "-cbc");
  cipher_ = EVP_get_cipherbyname(name.c_str());
  if (!cipher_) return Status::Errorf("fail to init AES, unknown cipher {}", name);
  if (!iv_.empty() && iv_.size() != 16)
    return Status::Errorf("fail to init AES, iv length {} is not 16", iv_.size());
  // Open contexts still hold the previous key and IV, so they are dropped and rebuilt on the next
  // call.
  NewCtx();
  return Status::OK();
}

void AES::NewCtx() {
  enc_.reset();
  dec_.reset();
}

Result<Bytes> AES::Encrypt(std::string_view data, bool final) { return Run(data, final, true); }
Result<Bytes> AES::Decrypt(std::string_view data, bool final) { return Run(data, final, false); }

Result<size_t> AES::EncryptInPlace(char* buf, size_t len, bool final) {
  return Process(buf, buf, len, final, true);
}
Result<size_t> AES::DecryptInPlace(char* buf, size_t len, bool final) {
  return Process(buf, buf, len, final, false);
}

Result<Bytes> AES::Run(std::string_view data, bool final, bool encrypt) {
  Bytes out(data.size() + 32, '\0');
  auto n = Process(data.data(), out.data(), data.size(), final, encrypt);
  if (!n.ok()) {
    // After a failure the buffer may already hold decrypted blocks.
    ClearKey(out);
    return n.status();
  }
  out.resize(*n);
  return out;
}

Result<size_t> AES::Process(const char* in, char* out, size_t len, bool final, bool encrypt) {
  const char* newName = encrypt ? "NewEncryptionCipherCtx" : "NewDecryptionCipherCtx";
  const char* updName = encrypt ? "EncryptUpdate" : "DecryptUpdate";
  const char* finName = encrypt ? "EncryptFinal" : "DecryptFinal";
  if (!cipher_) return Status::Errorf("fail to call {}, cipher not initialised", newName);
  Ctx& ctx = encrypt ? enc_ : dec_;
  // Key and IV are loaded only when the context is created; reloading them on each call would
  // break the CBC chain.
  if (!ctx) {
    ctx.reset(EVP_CIPHER_CTX_new());
    auto iv = reinterpret_cast<const unsigned char*>(iv_.empty() ? nullptr : iv_.data());
    auto key = reinterpret_cast<const unsigned char*>(key_.data());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
      ctx.reset();
      return Status::Errorf("fail to call {}, {}", newName, SslError());
    }
  }
  // Decryption without final hands back every block (padding off); the final
  // call of an operation checks and strips the padding.
  if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx.get(), final ? 1 : 0);
  auto* o = reinterpret_cast<unsigned char*>(out);
  auto* i = reinterpret_cast<const unsigned char*>(in);
  size_t total = 0;
  // EVP counts in int: very large buffers go in whole-block slices.
  constexpr size_t kSlice = size_t{1} << 30;
  for (size_t done = 0; done < len;) {
    // The slice size is a multiple of 16 and below INT_MAX, so the cast to int cannot overflow.
    const size_t part = std::min(len - done, kSlice);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), o + total, &n, i + done, static_cast<int>(part)) != 1) {
      ctx.reset();
      return Status::Errorf("fail to call {}, {}", updName, SslError());
    }
    total += static_cast<size_t>(n);
    done += part;
  }
  if (final) {
    int m = 0;
    int rc = EVP_CipherFinal_ex(ctx.get(), o + total, &m);
    // Dropped on success and failure alike, so the next call starts a new operation from the
    // stored IV.
    ctx.reset();
    if (rc != 1) return Status::Errorf("fail to call {}, {}", finName, SslError());
    total += static_cast<size_t>(m);
  }
  // This can be less than len: encrypting 20 bytes without final returns 16, and the other 4 wait
  // in the context.
  return total;
}

Result<Bytes> endecBytes(std::string_view key, std::string_view data, bool encrypt) {
  AES128 a128;
  AES256 a256;
  // A 20-byte key selects AES-128 and only its first 16 bytes count.
  AES& aes = key.size() == 32 ? static_cast<AES&>(a256) : static_cast<AES&>(a128);
  if (auto st = aes.Init(key); !st.ok()) return st;
  return encrypt ? aes.Encrypt(data, true) : aes.Decrypt(data, true);
}

}  // namespace crypto
