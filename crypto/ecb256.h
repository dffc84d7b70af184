// AES-256 in ECB mode over whole 16-byte blocks, keyed once.
//
// The bulk cipher of files at rest. The key schedule is made at
// construction; every call after that is const and keeps no state, so one
// object serves any number of threads at once. Where the processor has the
// vector AES instructions (VAES with AVX-512) the blocks go through them,
// sixteen at a time, several times faster than OpenSSL's EVP ECB, which
// handles one 128-bit lane; elsewhere each call runs OpenSSL's EVP cipher.
// Both give the same bytes (AES is AES); tests check one against the other.
//
//   crypto::Ecb256 ecb(key);                      // 32 bytes, else '0'-padded/cut
//   ecb.Encrypt(in, out, len);                    // len a multiple of 16
//   ecb.Decrypt(buf, buf, len);                   // in place is fine
#pragma once

#include <cstddef>
#include <string_view>

#include "lumet/status.h"

namespace crypto {

class Ecb256 {
 public:
  enum class Engine { Best, Evp };
  explicit Ecb256(std::string_view key, Engine engine = Engine::Best);
  Ecb256(const Ecb256& other);
  Ecb256& operator=(const Ecb256& other);
  ~Ecb256();

  // Enciphers or deciphers len bytes (whole blocks; a partial block at the
  // end is left alone) from in to out, which may be the same buffer or
  // apart, not overlapping otherwise.
  lumet::Status Encrypt(const char* in, char* out, size_t len) const;
  lumet::Status Decrypt(const char* in, char* out, size_t len) const;

  // Whether the vector instructions run the blocks.
  bool Vector() const { return vector_; }
  // Whether this processor has them.
  static bool VectorAvailable();

 private:
  lumet::Status Evp(const char* in, char* out, size_t len, bool encrypt) const;
  void Clear();

  unsigned char key_[32];
  // Round keys for encryption and, in the order decryption uses them with
  // the inverse column mix applied, for decryption.
  alignas(16) unsigned char enc_[15][16];
  alignas(16) unsigned char dec_[15][16];
  bool vector_ = false;
};

}  // namespace crypto
