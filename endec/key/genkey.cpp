/*
 * Produces key bytes in layers: GenKey collects a seed from the kernel, GenKeyFromSeed turns it
 * into output and wipes that output on failure, and Generate does the work with OpenSSL's DRBG.
 * Each call builds and frees its own contexts, so calls share no generator state. The seed is
 * wiped on success and on failure.
 */
#include "endec/key/genkey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace endec {

using lumet::Status;

namespace {

// Reports the oldest entry of this thread's OpenSSL error queue and clears the rest, so that a
// leftover is not blamed on a later call. With an empty queue the text is just what.
std::string SslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct RandFree {
  void operator()(EVP_RAND* r) const { EVP_RAND_free(r); }
};
struct RandCtxFree {
  void operator()(EVP_RAND_CTX* c) const { EVP_RAND_CTX_free(c); }
};
using Rand = std::unique_ptr<EVP_RAND, RandFree>;
using RandCtx = std::unique_ptr<EVP_RAND_CTX, RandCtxFree>;

// OpenSSL's DRBGs draw their seed from a parent. The "TEST-RAND" parent hands
// over exactly the bytes it is given: its entropy and nonce are our seed cut
// in two, and the DRBG concatenates them back into one seed material.
constexpr unsigned kStrength = 256;
constexpr size_t kNonceSize = 16;  // the DRBG's minimum for SHA-512
constexpr size_t kMaxRequest = 1 << 16;

Status Generate(std::string_view seed, unsigned char* out, size_t n) {
  // Leaves at least 32 bytes of entropy, the 256 bits kStrength asks for, beside the nonce. It
  // also keeps the subtractions below from wrapping on a short seed.
  if (seed.size() < 32 + kNonceSize) return Status::Error("seed too short");
  Rand testRand(EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr));
  Rand hmacDrbg(EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr));
  if (!testRand || !hmacDrbg) return Status::Error(SslError("fetch HMAC-DRBG"));

  RandCtx parent(EVP_RAND_CTX_new(testRand.get(), nullptr));
  if (!parent) return Status::Error(SslError("new seed context"));
  unsigned strength = kStrength;
  // A 55-byte seed is cut into 39 bytes of entropy and 16 of nonce.
  std::string_view entropy = seed.substr(0, seed.size() - kNonceSize);
  std::string_view nonce = seed.substr(seed.size() - kNonceSize);
  OSSL_PARAM pp[] = {
      OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
      OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                        const_cast<char*>(entropy.data()), entropy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
                                        const_cast<char*>(nonce.data()), nonce.size()),
      OSSL_PARAM_construct_end()};
  if (!EVP_RAND_CTX_set_params(parent.get(), pp)) return Status::Error(SslError("set seed"));

  // Declared after parent and so freed before it, while its seed source still exists.
  RandCtx drbg(EVP_RAND_CTX_new(hmacDrbg.get(), parent.get()));
  if (!drbg) return Status::Error(SslError("new HMAC-DRBG context"));
  // Writable arrays because the parameter constructor takes a char*; the length 0 passed with them
  // makes it measure the string itself.
  char mac[] = "HMAC";
  char digest[] = "SHA512";
  OSSL_PARAM dp[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac, 0),
                     OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
                     OSSL_PARAM_construct_end()};
  if (!EVP_RAND_CTX_set_params(drbg.get(), dp)) return Status::Error(SslError("set HMAC-SHA-512"));
  // A non-null empty personalisation string: with null OpenSSL adds its own.
  static const unsigned char kNoPers[1] = {0};
  if (!EVP_RAND_instantiate(drbg.get(), kStrength, 0, kNoPers, 0, nullptr))
    return Status::Error(SslError("instantiate HMAC-DRBG"));
  // One request may ask for at most 64 KiB. 200000 bytes take three requests of 65536 and a last
  // one of 3392; n = 0 takes none.
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(n - done, kMaxRequest);
    if (!EVP_RAND_generate(drbg.get(), out + done, chunk, kStrength, 0, nullptr, 0))
      return Status::Error(SslError("generate"));
    done += chunk;
  }
  EVP_RAND_uninstantiate(drbg.get());
  return Status::OK();
}

}  // namespace

Status GenKeyFromSeed(std::string_view seed, void* buf, size_t n) {
  Status st = Generate(seed, static_cast<unsigned char*>(buf), n);
  if (!st.ok()) {
    // Earlier requests may already have filled part of buf, and a partly filled buffer must not
    // pass for a key.
    crypto::ClearKey(buf, n);
    return st.Wrap("fail to generate key");
  }
  return st;
}

Status GenKey(void* buf, size_t n) {
  crypto::Bytes seed(kGenKeySeedSize, '\0');
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop goes on
  // from got until the seed is full.
  for (size_t got = 0; got < seed.size();) {
    ssize_t r = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      crypto::ClearKey(seed);
      return Status::Errorf("fail to generate key, getrandom: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  Status st = GenKeyFromSeed(seed, buf, n);
  // Whoever holds the seed can compute the key again, so it goes whatever st says.
  crypto::ClearKey(seed);
  return st;
}

// The size of buf is the key length, so the caller sizes it first; an empty buffer succeeds with
// nothing written.
Status GenKey(crypto::Bytes& buf) { return GenKey(buf.data(), buf.size()); }

}  // namespace endec
