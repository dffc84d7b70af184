/*
 * Turns OpenSSL's error queue into text and wraps its block Base64 calls, correcting the output
 * lengths they report or need.
 */
#include "crypto/openssl_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace crypto {

std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Five bytes reserve 9 and are cut to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

lumet::Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return lumet::Status::Error("illegal base64 data");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return lumet::Status::Error("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and two '=' bring it
  // down to the one real byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace crypto
