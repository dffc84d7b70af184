#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/openssl_util.h"
#include "orvoserver/transactions.h"
#include "util/hex.h"

namespace orvo {

namespace {

// 16 bytes from a Hash-DRBG over SHA-512 at 128-bit strength.
lumet::Result<std::string> DrawKey() {
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, "HASH-DRBG", nullptr);
  if (!rand) return lumet::Status::Error(crypto::SslError());
  EVP_RAND_CTX* ctx = EVP_RAND_CTX_new(rand, nullptr);
  EVP_RAND_free(rand);
  if (!ctx) return lumet::Status::Error(crypto::SslError());
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::string key(16, '\0');
  bool ok = EVP_RAND_instantiate(ctx, 128, 0, nullptr, 0, params) == 1 &&
            EVP_RAND_generate(ctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), 128,
                              0, nullptr, 0) == 1;
  std::string err = ok ? "" : crypto::SslError();
  EVP_RAND_CTX_free(ctx);
  if (!ok) return lumet::Status::Error(err);
  return key;
}

lumet::Result<std::string> RsaEncrypt(const std::string& pem, const std::string& data) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA",
                                                         EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const auto* in = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  bool decoded = dctx && OSSL_DECODER_from_data(dctx, &in, &len) == 1 && pkey;
  OSSL_DECODER_CTX_free(dctx);
  if (!decoded) {
    ERR_clear_error();
    return lumet::Status::Error("unreadable public key");
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  std::string out;
  size_t outLen = 0;
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &outLen,
                             reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  if (ok) {
    out.resize(outLen);
    ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    out.resize(outLen);
  }
  std::string err = ok ? "" : crypto::SslError();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return lumet::Status::Error(err);
  return out;
}

// GSK1: a fresh body-encryption key for this connection, sent under the
// client's RSA public key.
class trGenerateSecurityKey : public sessionbase {
 public:
  varText publicKey;
  varText encryptedSecurityKey;

  void setVars() override {
    request(publicKey);
    reply(encryptedSecurityKey);
  }

  bool process(session& s) override {
    auto key = DrawKey();
    if (!key.ok()) {
      s.Error("fail to generate security key, {}", key.message());
      return fail(s, "fail to generate security key");
    }
    s.securityKey = *key;
    auto enc = RsaEncrypt(publicKey.v, *key);
    if (!enc.ok()) {
      s.Error("fail to encrypt security key, {}", enc.message());
      return fail(s, "fail to encrypt security key");
    }
    encryptedSecurityKey.v = util::HexEncode(*enc);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrGenerateSecurityKey() { return std::make_unique<trGenerateSecurityKey>(); }

}  // namespace orvo
