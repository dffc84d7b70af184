// cmvpAct: the crypto operations behind the CmvpCrypto native methods, over
// OpenSSL 3 libcrypto.
//
// Arguments and results are byte strings; "b64" arguments are base64 text
// decoded with utils' lenient decoder, the others are used as they are. Every
// operation returns the result text (base64 unless said otherwise) or an
// error; the JNI layer turns an error into the empty string. Inputs that the
// primitives cannot take (short keys or IVs, DES ciphertext that is not whole
// blocks or has a bad pad count, RSA plaintext too long for the key, keys
// that cannot be read, non-positive lengths) are errors, never over-reads.
//
// Every call works on its own contexts and buffers: all functions are safe
// from several threads at once. Single DES comes from OpenSSL's legacy
// provider, loaded once into a library context private to this module so
// the process-wide OpenSSL setup is left as it is.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "lumet/status.h"

namespace cmvp {

using Text = lumet::Result<std::string>;

Text AESEnc(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64);
Text AESDec(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64);

// ECB over whole 8-byte blocks with PKCS#5 padding; decryption returns the
// plaintext up to its first NUL byte.
Text DESEnc(const std::string& keyB64, const std::string& plaintext);
Text DESDec(const std::string& keyB64, const std::string& ciphertextB64);
Text DES3Enc(const std::string& keyB64, const std::string& plaintext);
Text DES3Dec(const std::string& keyB64, const std::string& ciphertextB64);

Text Sha256(const std::string& dataB64);
Text Sha256File(const std::string& path);
Text Sha512(const std::string& dataB64);

Text HmacSha1(const std::string& keyB64, const std::string& dataB64);
Text HmacSha256(const std::string& keyB64, const std::string& dataB64);
Text HmacSha512(const std::string& keyB64, const std::string& dataB64);

// RSA PKCS#1 v1.5. RSADec returns the plaintext up to its first NUL byte.
Text RSAEnc(const std::string& publicPem, const std::string& plaintext);
Text RSADec(const std::string& privatePem, const std::string& ciphertextB64);

// RSA PKCS#1 v1.5 signatures over SHA-256.
Text signRsaSha256(const std::string& privatePem, const std::string& data);
bool verifyRsaSha256Sign(const std::string& publicPem, const std::string& data, const std::string& signatureB64);

Text getSecureRandom(int length);
// PBKDF2-HMAC-SHA256.
Text makeKey(const std::string& passwordB64, const std::string& saltB64, int iterations, int keyLength);

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using RsaKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a SubjectPublicKeyInfo public key or an unencrypted RSA private key
// (PKCS#1 or PKCS#8) from PEM text. On failure prints "Failed to create key
// BIO" or "Failed to create RSA" to standard output (no line end) and gives
// no key. An encrypted key is refused rather than prompted for.
RsaKey createRSA(const std::string& pem, bool isPublic);
bool RSASign(EVP_PKEY* key, std::string_view data, std::string& signature);
// True when every step ran; `verified` tells whether the signature matched.
bool RSAVerifySignature(EVP_PKEY* key, std::string_view signature, std::string_view data, bool& verified);

}  // namespace cmvp
