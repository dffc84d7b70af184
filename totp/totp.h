// TOTP second factor (RFC 6238 over RFC 4226 HOTP) with the product's fixed
// parameters, Base32 secrets and otpauth key URIs.
//
// Parameters: HMAC-SHA-1, 6 digits, 30-second steps from the Unix epoch, the
// current step and one either side accepted. A secret is 20 random bytes,
// kept and shown as Base32 (RFC 4648 alphabet, no padding). Every function is
// pure and safe from any thread.
//
//   auto key = totp::NewKey(totp::kIssuer, "alice", randomBytes);
//   bool ok = totp::Validate(key.secret, "123456", clock.UnixSeconds());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumet/status.h"

namespace totp {

inline constexpr int kDigits = 6;
inline constexpr int64_t kPeriod = 30;
inline constexpr int64_t kSkewSteps = 1;
inline constexpr size_t kSecretBytes = 20;
inline constexpr const char* kIssuer = "Tessaran Orvo";

// RFC 4648 Base32 without padding.
std::string Base32Encode(std::string_view bytes);
// Accepts either letter case and ignores padding and blanks; "illegal base32
// data" for any other character.
lumet::Result<std::string> Base32Decode(std::string_view text);

// The RFC 4226 value of HMAC-SHA-1(key, counter), zero-padded to `digits`
// (1 to 9).
std::string HOTP(std::string_view key, uint64_t counter, int digits = kDigits);
// The code of the step that holds unixSeconds.
std::string CodeAt(std::string_view key, int64_t unixSeconds, int digits = kDigits);

// Whether passcode is the code of the step at unixSeconds or of the step
// just before or after it. A secret that is not Base32 validates nothing.
bool Validate(std::string_view secretBase32, std::string_view passcode, int64_t unixSeconds);

// otpauth://totp/ISSUER:ACCOUNT?algorithm=SHA1&digits=6&issuer=ISSUER&period=30&secret=SECRET,
// label and values percent-encoded (RFC 3986 unreserved characters kept).
std::string KeyURI(std::string_view issuer, std::string_view account,
                   std::string_view secretBase32);

struct Key {
  std::string secret;  // Base32
  std::string uri;     // the key URI, the content of the QR picture
};
// A key for the account from secret bytes (kSecretBytes of them); an empty
// account or secret is refused.
lumet::Result<Key> NewKey(std::string_view issuer, std::string_view account,
                          std::string_view secretBytes);

}  // namespace totp
