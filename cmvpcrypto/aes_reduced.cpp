/*
 * Decodes key, IV and data from base64, runs them through AES-128-CBC in one pass and encodes the
 * result again. Both public AES calls share one runner and differ in the direction flag. The
 * base64 helpers push a filter BIO onto a memory BIO and let one owner free the pair.
 */
#include "cmvpcrypto/aes_reduced.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/aes.h"

namespace cmvp::reduced {

namespace {

// Owns a chain through its head: BIO_free_all frees the BIOs linked behind it as well, and accepts
// null when nothing was linked.
struct BioChain {
  BIO* head = nullptr;
  ~BioChain() { BIO_free_all(head); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

lumet::Result<std::string> Run(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64,
                               bool encrypt) {
  std::string key = base64Decode(keyB64);
  std::string iv = base64Decode(ivB64);
  std::string data = base64Decode(dataB64);
  // Declared right after decoding so that the key is wiped on each return below, including the
  // length refusal.
  struct Wipe {
    std::string& k;
    ~Wipe() { crypto::ClearKey(k); }
  } wipe{key};
  if (key.size() < 16 || iv.size() < 16) return lumet::Status::Error("aes key or iv shorter than 16 bytes");

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough for both steps: 20 bytes of data
  // encrypt to 32 in a buffer of 52.
  std::string out(data.size() + 32, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 1) == 1 &&
            EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), o + n, &m) == 1;
  ERR_clear_error();
  // A failed decryption may already have written plaintext in the update step, so the buffer is
  // wiped before the error goes back.
  if (!ok) {
    crypto::ClearKey(out);
    return lumet::Status::Error(encrypt ? "fail to encrypt aes" : "fail to decrypt aes");
  }
  // n came from the update step and m from the final one, which wrote right behind it.
  out.resize(static_cast<size_t>(n + m));
  std::string encoded = base64Encode(out);
  crypto::ClearKey(out);
  return encoded;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  BioChain chain;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  // Until BIO_push links them, chain owns neither BIO, so a half-made pair is freed by hand.
  // BIO_free accepts null.
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return {};
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  chain.head = BIO_push(b64, mem);
  // The filter encodes groups of 3 bytes and holds back an incomplete one. With 4 bytes, the last
  // one comes out, padded, only at the flush below, which must therefore run before the memory is
  // read.
  if (!bytes.empty() && BIO_write(chain.head, bytes.data(), static_cast<int>(bytes.size())) <= 0) return {};
  (void)BIO_flush(chain.head);
  char* p = nullptr;
  long len = BIO_get_mem_data(mem, &p);
  // p points into the memory BIO, which chain frees on return, so the text has to be copied here.
  return len > 0 ? std::string(p, static_cast<size_t>(len)) : std::string();
}

std::string base64Decode(std::string_view text) {
  BioChain chain;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return {};
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  chain.head = BIO_push(b64, mem);
  // An upper bound for the decoded size that stays above zero: 8 characters decode to at most 6
  // bytes and get a buffer of 9.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t total = 0;
  while (total < out.size()) {
    // A read may deliver less than asked for, so reads go on behind what has arrived until the
    // filter gives nothing more or reports an error.
    int n = BIO_read(chain.head, out.data() + total, static_cast<int>(out.size() - total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ERR_clear_error();
  out.resize(total);
  return out;
}

lumet::Result<std::string> AESEnc(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64) {
  return Run(keyB64, ivB64, dataB64, true);
}

lumet::Result<std::string> AESDec(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64) {
  return Run(keyB64, ivB64, dataB64, false);
}

}  // namespace cmvp::reduced
