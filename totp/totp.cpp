/*
 * Derives short numeric codes from a shared secret and a time, checks entered codes, and builds
 * the secret text and URI for a new key. CodeAt and Validate both turn a time into a step counter
 * with StepOf and pass it to HOTP; Validate first decodes its secret from Base32, while CodeAt and
 * HOTP take raw key bytes. NewKey goes the other way: it encodes raw bytes with Base32Encode and
 * gives the result to KeyURI.
 */
#include "totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The step counter of a time; floor division so times before 1970 stay
// ordered.
int64_t StepOf(int64_t unixSeconds) {
  int64_t q = unixSeconds / kPeriod;
  // Division truncates toward zero, so -1 / 30 is 0 with remainder -1 and moves down to step -1;
  // -30 divides evenly and stays at -1.
  if (unixSeconds % kPeriod < 0) --q;
  return q;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      // Taking the top five pending bits leaves at most four for the next byte. For "f" (0x66)
      // they are 01100, or 12, giving 'M'.
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right: the 110 left over from "f" becomes 11000, or
  // 24, giving 'Y'.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

lumet::Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int v = Base32Value(c);
    if (v < 0) return lumet::Status::Error("illegal base32 data");
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than eight leftover bits are dropped without a check, so "MZ" decodes to "f" just as
  // "MY" does.
  return out;
}

std::string HOTP(std::string_view key, uint64_t counter, int digits) {
  // The counter is hashed as eight bytes, most significant first.
  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac,
            &macLen) ||
      macLen < 20)
    return "";
  // The low four bits of the last byte pick a start from 0 to 15, so the four bytes read end at
  // index 18 at most, which is why a MAC under 20 bytes is refused above.
  size_t offset = mac[macLen - 1] & 0x0f;
  uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                    (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  if (digits < 1) digits = 1;
  // Ten digits would need a modulus of 10 to the tenth, which does not fit in 32 bits.
  if (digits > 9) digits = 9;
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(binary % mod);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::string CodeAt(std::string_view key, int64_t unixSeconds, int digits) {
  return HOTP(key, static_cast<uint64_t>(StepOf(unixSeconds)), digits);
}

bool Validate(std::string_view secretBase32, std::string_view passcode, int64_t unixSeconds) {
  auto key = Base32Decode(secretBase32);
  if (!key.ok() || key->empty() || passcode.size() != kDigits) return false;
  const int64_t step = StepOf(unixSeconds);
  bool match = false;
  for (int64_t s = step - kSkewSteps; s <= step + kSkewSteps; ++s) {
    // A failed HMAC gives an empty string, which the size test below turns into a mismatch.
    std::string want = HOTP(*key, static_cast<uint64_t>(s), kDigits);
    // Every candidate is compared in full, so the time taken tells nothing.
    match |= want.size() == passcode.size() &&
             CRYPTO_memcmp(want.data(), passcode.data(), want.size()) == 0;
  }
  OPENSSL_cleanse(key->data(), key->size());
  return match;
}

std::string KeyURI(std::string_view issuer, std::string_view account,
                   std::string_view secretBase32) {
  std::string issuerText = PercentEncode(issuer);
  // The secret goes in unescaped, since Base32 letters and digits need no percent-encoding.
  return "otpauth://totp/" + issuerText + ":" + PercentEncode(account) +
         "?algorithm=SHA1&digits=" + std::to_string(kDigits) + "&issuer=" + issuerText +
         "&period=" + std::to_string(kPeriod) + "&secret=" + std::string(secretBase32);
}

lumet::Result<Key> NewKey(std::string_view issuer, std::string_view account,
                          std::string_view secretBytes) {
  if (account.empty()) return lumet::Status::Error("empty account name");
  if (secretBytes.empty()) return lumet::Status::Error("empty secret");
  Key k;
  k.secret = Base32Encode(secretBytes);
  k.uri = KeyURI(issuer, account, k.secret);
  return k;
}

}  // namespace totp
