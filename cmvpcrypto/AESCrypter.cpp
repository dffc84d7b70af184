/*
 * Runs a whole message through a cipher context in three steps: set up, update, finish. Encrypt
 * and Decrypt differ only in the mode they pass to the shared runner, which sets up the context
 * again for each message, so one object can serve many messages in turn.
 */
#include "cmvpcrypto/AESCrypter.h"

#include <openssl/err.h>

#include "crypto/aes.h"

namespace cmvp {

AESCrypter::AESCrypter(std::string k, std::string v) : key(std::move(k)), iv(std::move(v)) { Init(); }

AESCrypter::AESCrypter(const char* k, const char* v) : key(k ? k : ""), iv(v ? v : "") { Init(); }

// Freeing a null context is harmless, so this also holds when its allocation failed.
AESCrypter::~AESCrypter() {
  EVP_CIPHER_CTX_free(context);
  crypto::ClearKey(key);
}

void AESCrypter::Init() {
  // Creates a context only when there is none, so a repeated call does not leak the first.
  if (context == nullptr) context = EVP_CIPHER_CTX_new();
  cipher = EVP_aes_128_cbc();
}

bool AESCrypter::Setup(int m) {
  mode = m;
  const int blockSize = BlockSize();
  // OpenSSL takes key and IV as bare pointers and reads 16 bytes from each, so the lengths must be
  // checked here.
  if (context == nullptr || key.size() < 16 || iv.size() < static_cast<size_t>(blockSize)) return false;
  if (EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, mode == kEncrypt ? 1 : 0) != 1)
    return false;
  // AES-128 refuses any length but 16; the refusal is expected for longer
  // keys, which then work with their first 16 bytes.
  if (EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size())) != 1) ERR_clear_error();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // The cipher was chosen above without a key so that the length could be set first. Here key and
  // IV follow, and -1 keeps the direction already set.
  if (EVP_CipherInit_ex(context, nullptr, nullptr, k, v, -1) != 1) return false;
  return EVP_CIPHER_CTX_set_padding(context, 1) == 1;
}

bool AESCrypter::Update(const std::string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  // Held-back bytes can make the output differ from the input length, hence the spare block.
  // Encrypting 20 bytes yields 16 here and leaves 4 for Final.
  out.resize(in.size() + BlockSize());
  int n = 0;
  if (EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

// Yields at most one block. Encrypting 32 bytes still adds a full block of padding; decrypting
// fails here when the padding is wrong or there was no input.
bool AESCrypter::Final(std::string& out) {
  out.resize(BlockSize());
  int n = 0;
  if (EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

bool AESCrypter::Run(int m, const std::string& in, std::string& out) {
  std::string body, tail;
  bool ok = Setup(m) && Update(in, body) && Final(tail);
  ERR_clear_error();
  if (!ok) {
    crypto::ClearKey(body);
    return false;
  }
  out = body + tail;
  crypto::ClearKey(body);
  return true;
}

bool AESCrypter::Encrypt(const std::string& in, std::string& out) { return Run(kEncrypt, in, out); }
bool AESCrypter::Decrypt(const std::string& in, std::string& out) { return Run(kDecrypt, in, out); }

}  // namespace cmvp
