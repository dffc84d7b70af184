/*
 * Decodes text arguments, runs one OpenSSL operation on them and encodes the outcome, with key
 * material held in a type that wipes itself. Small shared runners for DES, digests, HMAC and RSA
 * take the algorithm or direction as an argument, and the public functions mostly just choose it.
 * The DES ciphers are the one piece of shared state, built on first use and only read afterwards.
 * The RSA operations first parse a PEM key, then work on the parsed key.
 */
#include "cmvpcrypto/cmvpAct.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "cmvpcrypto/AESCrypter.h"
#include "cmvpcrypto/utils.h"
#include "crypto/aes.h"

namespace cmvp {

using lumet::Status;

namespace {

// Decoded key material, wiped when it goes out of scope.
struct Secret {
  std::string v;
  explicit Secret(std::string s) : v(std::move(s)) {}
  ~Secret() { crypto::ClearKey(v); }
  // A copy would be a second buffer holding the secret, so copying is ruled out.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Reports the oldest queued error and drops the rest. OpenSSL keeps its queue per thread, so
// leftovers would otherwise surface as the cause of a later, unrelated failure.
std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown openssl error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// These deleters let unique_ptr free a context on each early return.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The DES ciphers, fetched once from a private library context that has the
// legacy provider (single DES) next to the default one (triple DES).
struct DesCiphers {
  // A cipher that could not be fetched stays null, and DesRun turns that into an error.
  OSSL_LIB_CTX* lib = nullptr;
  EVP_CIPHER* des = nullptr;
  EVP_CIPHER* des3 = nullptr;
  DesCiphers() {
    lib = OSSL_LIB_CTX_new();
    if (lib == nullptr) return;
    // Both providers are loaded by name because loading one explicitly stops OpenSSL from adding
    // the default one by itself. Without the second line, triple DES would not be found.
    OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER_load(lib, "default");
    des = EVP_CIPHER_fetch(lib, "DES-ECB", nullptr);
    des3 = EVP_CIPHER_fetch(lib, "DES-EDE3-ECB", nullptr);
    ERR_clear_error();
  }
};

// Initialisation of a function's static object runs once even when several threads arrive
// together, so no lock is needed.
const DesCiphers& Des() {
  static const DesCiphers* ciphers = new DesCiphers();  // kept for the life of the process
  return *ciphers;
}

// ECB over whole blocks; padding is ours (PKCS#5), not the cipher's.
Text DesRun(const EVP_CIPHER* cipher, const std::string& key, const std::string& in, bool encrypt) {
  // Covers a provider that is not installed: single DES can be missing while triple DES still
  // works.
  if (cipher == nullptr) return Status::Error("des cipher not available");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(in.size() + 8, '\0');
  int n = 0, m = 0;
  // With the cipher's own padding off, the final step fails on an incomplete block, so input must
  // be a multiple of 8 bytes. The encrypting caller pads beforehand and the decrypting one checks
  // the length.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), U(out), &n, U(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), U(out) + n, &m) != 1) {
    return Status::Errorf("fail to run des, {}", SslError());
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// keyLen is 8 for single and 24 for triple DES. The cipher reads that many bytes from a bare
// pointer, so a shorter key is refused and a longer one cut: a 32-byte key works with its first 24
// in triple DES.
Text DesEncrypt(const EVP_CIPHER* cipher, size_t keyLen, const std::string& keyB64, const std::string& plaintext) {
  Secret key(base64_decode(keyB64));
  if (key.v.size() < keyLen) return Status::Errorf("des key shorter than {} bytes", keyLen);
  key.v.resize(keyLen);
  // PKCS#5 always adds something: 5 bytes become 8, and 8 become 16.
  auto ct = DesRun(cipher, key.v, pksc5_encode(plaintext, 8), true);
  if (!ct.ok()) return ct;
  return base64_encode(*ct);
}

Text DesDecrypt(const EVP_CIPHER* cipher, size_t keyLen, const std::string& keyB64, const std::string& ciphertextB64) {
  Secret key(base64_decode(keyB64));
  if (key.v.size() < keyLen) return Status::Errorf("des key shorter than {} bytes", keyLen);
  key.v.resize(keyLen);
  std::string ct = base64_decode(ciphertextB64);
  // Padding means even an empty plaintext encrypts to 8 bytes, so empty input cannot be valid. 16
  // bytes pass, 12 do not.
  if (ct.empty() || ct.size() % 8 != 0) return Status::Error("des ciphertext is not whole blocks");
  auto padded = DesRun(cipher, key.v, ct, false);
  if (!padded.ok()) return padded;
  auto plain = pksc5_decode(*padded, 8);
  // Wiped before the result is looked at, so that the padded plaintext is cleared whether or not
  // the pad was valid.
  crypto::ClearKey(*padded);
  if (!plain.ok()) return plain;
  // Without a NUL, find gives npos and substr keeps the whole text. With one, the rest is dropped:
  // "ab", NUL, "cd" comes back as "ab".
  return plain->substr(0, plain->find('\0'));
}

Text Digest(const EVP_MD* md, std::string_view data) {
  // Sized for the largest digest OpenSSL has; n tells how much was filled, 32 bytes for SHA-256
  // and 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
    return Status::Errorf("fail to hash, {}", SslError());
  return base64_encode(out, n);
}

// The key needs no length check, unlike the ciphers, since HMAC hashes a long key down and pads a
// short one.
Text Hmac(const EVP_MD* md, const std::string& keyB64, const std::string& dataB64) {
  Secret key(base64_decode(keyB64));
  std::string data = base64_decode(dataB64);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md, key.v.data(), static_cast<int>(key.v.size()), U(data), data.size(), out, &n) == nullptr)
    return Status::Errorf("fail to compute hmac, {}", SslError());
  return base64_encode(out, n);
}

// Never prompts: a key that needs a passphrase is simply unreadable here.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// The crypter checks key and IV lengths itself, so a short key and a cipher failure give the same
// error text here.
Text AESEnc(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64) {
  AESCrypter aes(base64_decode(keyB64), base64_decode(ivB64));
  std::string out;
  if (!aes.Encrypt(base64_decode(dataB64), out)) return Status::Error("fail to encrypt aes");
  return base64_encode(out);
}

Text AESDec(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64) {
  AESCrypter aes(base64_decode(keyB64), base64_decode(ivB64));
  // Holding the plaintext in a Secret wipes it on both returns. The result goes back as base64 and
  // is not cut at a NUL, unlike the DES results.
  Secret out("");
  if (!aes.Decrypt(base64_decode(dataB64), out.v)) return Status::Error("fail to decrypt aes");
  return base64_encode(out.v);
}

// The plaintext is encrypted as given, not decoded first as in AESEnc; only the key is base64.
Text DESEnc(const std::string& keyB64, const std::string& plaintext) {
  return DesEncrypt(Des().des, 8, keyB64, plaintext);
}
Text DESDec(const std::string& keyB64, const std::string& ciphertextB64) {
  return DesDecrypt(Des().des, 8, keyB64, ciphertextB64);
}
Text DES3Enc(const std::string& keyB64, const std::string& plaintext) {
  return DesEncrypt(Des().des3, 24, keyB64, plaintext);
}
Text DES3Dec(const std::string& keyB64, const std::string& ciphertextB64) {
  return DesDecrypt(Des().des3, 24, keyB64, ciphertextB64);
}

// The decoded bytes are a temporary that lives until the full expression ends, so Digest can
// safely work on a view of them.
Text Sha256(const std::string& dataB64) { return Digest(EVP_sha256(), base64_decode(dataB64)); }
Text Sha512(const std::string& dataB64) { return Digest(EVP_sha512(), base64_decode(dataB64)); }

// Hashes the file piece by piece, so memory use does not grow with its size. A file of 70000 bytes
// goes through as 32768, 32768 and 4464. An empty file is no error and gives the digest of no
// data.
Text Sha256File(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Status::Errorf("fail to open file {}", path);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Status::Errorf("fail to hash file, {}", SslError());
  std::string chunk(32768, '\0');
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f.get())) > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), n);
  // A directory opens fine but cannot be read; its "digest" would be that of nothing.
  if (std::ferror(f.get())) return Status::Errorf("fail to read file {}", path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Status::Errorf("fail to hash file, {}", SslError());
  return base64_encode(md, len);
}

Text HmacSha1(const std::string& keyB64, const std::string& dataB64) { return Hmac(EVP_sha1(), keyB64, dataB64); }
Text HmacSha256(const std::string& keyB64, const std::string& dataB64) { return Hmac(EVP_sha256(), keyB64, dataB64); }
Text HmacSha512(const std::string& keyB64, const std::string& dataB64) { return Hmac(EVP_sha512(), keyB64, dataB64); }

RsaKey createRSA(const std::string& pem, bool isPublic) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    std::printf("Failed to create key BIO");
    std::fflush(stdout);
    return nullptr;
  }
  // Passing a callback replaces OpenSSL's default one, which would ask for a passphrase on the
  // terminal and block the process.
  RsaKey key(isPublic ? PEM_read_bio_PUBKEY(bio.get(), nullptr, &NoPassphrase, nullptr)
                      : PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
  ERR_clear_error();
  // A PEM text can parse well and still hold another kind of key, such as an elliptic curve one.
  // Those are refused here because the callers go on to use RSA padding.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
    std::printf("Failed to create RSA");
    std::fflush(stdout);
    return nullptr;
  }
  return key;
}

namespace {

// Encrypts or decrypts in two calls: the first, without a buffer, asks for the size needed, and
// the second does the work.
Text RsaCrypt(EVP_PKEY* key, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  // The chain stops at the first failure, so a null context is not handed on to the calls after
  // it.
  int ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
  // len is shared between the calls: it goes in as the room in the buffer and comes out as the
  // length written.
  auto step = [&](unsigned char* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &len, U(in), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &len, U(in), in.size());
  };
  if (!ok || step(nullptr) != 1) return Status::Errorf("fail to run rsa, {}", SslError());
  std::string out(len, '\0');
  if (step(U(out)) != 1) return Status::Errorf("fail to run rsa, {}", SslError());
  // The size from the first call is an upper bound. With a 2048-bit key it is 256, while a
  // decrypted text of 5 bytes sets len to 5.
  out.resize(len);
  return out;
}

}  // namespace

// PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 bytes of
// plaintext. Longer input fails in RsaCrypt rather than being split.
Text RSAEnc(const std::string& publicPem, const std::string& plaintext) {
  RsaKey key = createRSA(publicPem, true);
  if (!key) return Status::Error("fail to read public key");
  auto ct = RsaCrypt(key.get(), plaintext, true);
  if (!ct.ok()) return ct;
  return base64_encode(*ct);
}

Text RSADec(const std::string& privatePem, const std::string& ciphertextB64) {
  RsaKey key = createRSA(privatePem, false);
  if (!key) return Status::Error("fail to read private key");
  auto pt = RsaCrypt(key.get(), base64_decode(ciphertextB64), false);
  if (!pt.ok()) return pt;
  return pt->substr(0, pt->find('\0'));
}

// Hashes and signs in one context; the first final call only asks for the signature's size.
// signature is meaningful only when this returns true.
bool RSASign(EVP_PKEY* key, std::string_view data, std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.assign(len, '\0');
  if (EVP_DigestSignFinal(ctx.get(), U(signature), &len) != 1) {
    ERR_clear_error();
    return false;
  }
  // The size asked for beforehand is a maximum, so the text is cut to what was really written.
  signature.resize(len);
  return true;
}

bool RSAVerifySignature(EVP_PKEY* key, std::string_view signature, std::string_view data, bool& verified) {
  verified = false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  // A mismatch and a malformed signature, for example one of the wrong length, both leave verified
  // false while the function still returns true. False is returned when the steps before this one
  // fail.
  verified = EVP_DigestVerifyFinal(ctx.get(), U(signature), signature.size()) == 1;
  ERR_clear_error();
  return true;
}

// Signs data as given, without decoding it; just the signature is turned into base64.
Text signRsaSha256(const std::string& privatePem, const std::string& data) {
  RsaKey key = createRSA(privatePem, false);
  if (!key) return Status::Error("fail to read private key");
  std::string sig;
  if (!RSASign(key.get(), data, sig)) return Status::Error("fail to sign");
  return base64_encode(sig);
}

bool verifyRsaSha256Sign(const std::string& publicPem, const std::string& data, const std::string& signatureB64) {
  RsaKey key = createRSA(publicPem, true);
  if (!key) return false;
  bool verified = false;
  // Both answers are needed: the steps must have run and the signature must match. An unreadable
  // key also gives plain false, so callers cannot tell the reasons apart.
  return RSAVerifySignature(key.get(), base64_decode(signatureB64), data, verified) && verified;
}

Text getSecureRandom(int length) {
  // Must come before the cast below, where a length of -1 would turn into a huge size.
  if (length <= 0) return Status::Errorf("bad random length {}", length);
  RAND_status();
  std::string out(static_cast<size_t>(length), '\0');
  if (RAND_bytes(U(out), length) != 1) return Status::Errorf("fail to draw random bytes, {}", SslError());
  // length counts the random bytes, not the characters returned, so the text is longer than
  // length.
  return base64_encode(out);
}

// Password and salt are both base64, and equal inputs give an equal key. keyLength is in bytes and
// may exceed one SHA-256 output: 48 takes two blocks of 32, the second cut to 16, and each block
// costs the full number of iterations.
Text makeKey(const std::string& passwordB64, const std::string& saltB64, int iterations, int keyLength) {
  if (iterations <= 0 || keyLength <= 0)
    return Status::Errorf("bad key derivation parameters {} {}", iterations, keyLength);
  Secret password(base64_decode(passwordB64));
  std::string salt = base64_decode(saltB64);
  // The derivation writes exactly keyLength bytes through a bare pointer, so the buffer must have
  // that size beforehand.
  Secret key(std::string(static_cast<size_t>(keyLength), '\0'));
  if (PKCS5_PBKDF2_HMAC(password.v.data(), static_cast<int>(password.v.size()), U(salt), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), keyLength, U(key.v)) != 1)
    return Status::Errorf("fail to derive key, {}", SslError());
  return base64_encode(key.v);
}

}  // namespace cmvp
