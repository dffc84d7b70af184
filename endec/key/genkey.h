// GenKey: fresh random key material.
//
// 55 bytes from the operating system's random source (getrandom) seed an
// HMAC_DRBG over HMAC-SHA-512 (NIST SP 800-90A, OpenSSL's EVP_RAND
// "HMAC-DRBG") that is used once and dropped. Failure: "fail to generate
// key, <cause>". Thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/aes.h"
#include "lumet/status.h"

namespace endec {

inline constexpr size_t kGenKeySeedSize = 55;

// Fills all of buf.
lumet::Status GenKey(crypto::Bytes& buf);
lumet::Status GenKey(void* buf, size_t n);

// The generator alone, with the seed (at least 48 bytes) as the whole seed
// material: entropy input, no nonce, no personalisation. For tests against
// the standard.
lumet::Status GenKeyFromSeed(std::string_view seed, void* buf, size_t n);

}  // namespace endec
