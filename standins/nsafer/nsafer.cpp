// Stand-in for the nSafer module over OpenSSL 3. It keeps the module's
// calling conventions (slot arrays, output objects, module states) so the
// product's wrapper runs unchanged against it.
#include "nsafer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

// Attribute type of the context slot that holds an open operation.
constexpr NS_ULONG kOpSlotType = 0x4e534f50;
// Index 19 of 20. CtxAttr stops before this slot, so an open operation is never taken for a
// caller's attribute.
constexpr int kOpSlot = NS_CONTEXT_SLOTS - 1;

// Holds 0 until N_safer_start, then an NSS_CMVP_STATE value. It is shared by all contexts, and
// both the init call and the later calls of an operation check it, so a state change also affects
// operations already open.
std::atomic<NS_ULONG> gState{0};

// Stored in each operation so that only the matching call can finish it. N_decrypt on a context
// opened by N_encrypt_init gets NSR_NO_OPERATION, and the operation stays open.
enum class Kind { Encrypt, Decrypt, Digest, Sign, Verify, Random };

// One open operation, between its init call and its last call. Keys and IVs are copied or parsed
// into it, so the caller may release its key object right after init. Which fields are set depends
// on the mechanism: cipher, key and perhaps iv for AES, pkey for RSA, md for digests, mac for
// HMAC, drbg for random bytes. It owns the pkey, mac and drbg pointers.
struct Op {
  Kind kind;
  NS_ULONG mech = 0;
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  std::string key;
  std::string iv;
  EVP_PKEY* pkey = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_RAND_CTX* drbg = nullptr;
  explicit Op(Kind k) : kind(k) {}
  ~Op() {
    // The raw AES key is wiped before the string gives its memory back. The OpenSSL free calls
    // below accept null, so unused fields need no test.
    OPENSSL_cleanse(key.data(), key.size());
    EVP_PKEY_free(pkey);
    EVP_MAC_CTX_free(mac);
    EVP_RAND_CTX_free(drbg);
  }
};
using OpPtr = std::unique_ptr<Op>;

// What the module handed out: result buffers (with their sizes) and open
// operations. Only these are ever freed; caller-owned values are never touched.
std::mutex gMu;
// The size is kept here so that N_clear_object wipes the full buffer even if the caller has
// changed ulValueLen since.
std::unordered_map<void*, size_t> gAllocs;  // guarded by gMu
// A pointer found in a context slot is followed only if it is in this set. A copied context whose
// operation has already ended therefore yields no operation rather than a read of freed memory.
std::unordered_set<Op*> gOps;                // guarded by gMu

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs a function body; nothing C++ may escape into a C caller.
template <class F>
NS_RV Guard(F&& f) {
  try {
    NS_RV rv = f();
    // The OpenSSL error queue belongs to the thread and outlives the call. A failed first parse in
    // ReadPublicKey, for example, would otherwise leave entries for the host program's own OpenSSL
    // calls to find.
    ERR_clear_error();
    return rv;
  } catch (...) {
    ERR_clear_error();
    // Every exception is reported with this one code, whatever its type.
    return NSR_NO_MEMORY;
  }
}

// Loading is not enough to work: after N_safer_start the state is LOADED, which gives
// NSR_BAD_STATE here until N_change_state selects DISAPPROVAL or APPROVAL. FATAL_ERROR and
// TERMINATE give the same code.
NS_RV Ready() {
  NS_ULONG s = gState.load();
  if (s == NSS_MODULE_DISAPPROVAL || s == NSS_MODULE_APPROVAL) return NSR_OK;
  return s == 0 ? NSR_NOT_STARTED : NSR_BAD_STATE;
}

// Slot 0's 32-bit number: object type or mechanism.
bool Number0(const NS_ATTRIBUTE* a, NS_ULONG& out) {
  if (a == nullptr || a[0].type != NSA_OBJECT_TYPE || a[0].pValue == nullptr || a[0].ulValueLen != 4) return false;
  // The caller's number is four bytes, while NS_ULONG has eight on 64-bit Linux. Copying into a
  // uint32_t avoids reading past it and needs no alignment.
  uint32_t v;
  std::memcpy(&v, a[0].pValue, 4);
  out = v;
  return true;
}

// Slot 1's value of a key or data object.
bool Value(const NS_ATTRIBUTE* obj, std::string_view& out) {
  if (obj == nullptr || obj[1].type != NSA_VALUE) return false;
  // No pointer and length 0 is a valid empty value; no pointer with a length is refused. The view
  // returned points into the caller's memory and is not a copy.
  if (obj[1].pValue == nullptr) {
    if (obj[1].ulValueLen != 0) return false;
    out = {};
    return true;
  }
  out = std::string_view(static_cast<const char*>(obj[1].pValue), obj[1].ulValueLen);
  return true;
}

// Finds an optional attribute in slots 1 to 18, wherever the caller put it; the first match wins.
// Slots without a pointer are passed over, because a cleared slot has type 0, which is also the
// number of NSA_VALUE.
bool CtxAttr(const NS_ATTRIBUTE* ctx, NS_ULONG type, std::string_view& out) {
  for (int i = 1; i < kOpSlot; ++i) {
    if (ctx[i].type == type && ctx[i].pValue != nullptr) {
      out = std::string_view(static_cast<const char*>(ctx[i].pValue), ctx[i].ulValueLen);
      return true;
    }
  }
  return false;
}

bool CtxNumber(const NS_ATTRIBUTE* ctx, NS_ULONG type, NS_ULONG& out) {
  std::string_view v;
  // A missing attribute and one that is not exactly four bytes long look the same to the caller,
  // which picks the error code.
  if (!CtxAttr(ctx, type, v) || v.size() != 4) return false;
  uint32_t n;
  std::memcpy(&n, v.data(), 4);
  out = n;
  return true;
}

// Only the pointer is tested, so an object cleared to zeros already counts as an output object.
bool IsOutput(const NS_ATTRIBUTE* obj) { return obj != nullptr && obj[1].pValue == nullptr; }

// Puts a module-owned copy of the result into the output object's slot 1.
NS_RV PutOutput(NS_ATTRIBUTE* out, std::string_view bytes) {
  // An object that already has a value is refused, so neither a caller's buffer nor an earlier
  // result is overwritten.
  if (!IsOutput(out)) return NSR_BAD_ARGUMENT;
  // An empty result still gets one byte, since malloc(0) may return null. The non-null address
  // also marks the object as filled, for example after decrypting a CBC block that holds nothing
  // but padding.
  void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (p == nullptr) return NSR_NO_MEMORY;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  {
    std::lock_guard<std::mutex> lock(gMu);
    gAllocs.emplace(p, bytes.size());
  }
  out[1].type = NSA_VALUE;
  out[1].pValue = p;
  out[1].ulValueLen = bytes.size();
  return NSR_OK;
}

// Registers the operation and puts it in the context's last slot, replacing one that was left open
// there. The old pointer is deleted only if it was still in gOps, so leftover slot contents are
// not freed.
NS_RV Attach(NS_ATTRIBUTE* ctx, OpPtr op) {
  std::lock_guard<std::mutex> lock(gMu);
  if (ctx[kOpSlot].type == kOpSlotType && gOps.erase(static_cast<Op*>(ctx[kOpSlot].pValue)) == 1)
    delete static_cast<Op*>(ctx[kOpSlot].pValue);  // an earlier operation left open
  // The insert comes before release(): if it throws, the unique_ptr still owns the operation and
  // frees it.
  gOps.insert(op.get());
  ctx[kOpSlot] = NS_ATTRIBUTE{kOpSlotType, op.release(), sizeof(Op), 0};
  return NSR_OK;
}

// Lends the operation and leaves it open, as N_sign_update needs. Membership in gOps is tested
// before op->kind is read, so a stale pointer is not followed.
Op* Peek(NS_ATTRIBUTE* ctx, Kind kind) {
  if (ctx == nullptr || ctx[kOpSlot].type != kOpSlotType) return nullptr;
  std::lock_guard<std::mutex> lock(gMu);
  auto* op = static_cast<Op*>(ctx[kOpSlot].pValue);
  return gOps.count(op) == 1 && op->kind == kind ? op : nullptr;
}

// Ends the open operation of the context and hands it to the caller.
OpPtr Take(NS_ATTRIBUTE* ctx, Kind kind) {
  // Peek locks gMu itself and std::mutex is not recursive, so the lock below can be taken only
  // after it returns. A wrong kind returns here and leaves the context as it was.
  if (Peek(ctx, kind) == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gMu);
  auto* op = static_cast<Op*>(ctx[kOpSlot].pValue);
  gOps.erase(op);
  ctx[kOpSlot] = NS_ATTRIBUTE{};
  return OpPtr(op);
}

Pkey ReadPublicKey(std::string_view der) {
  const unsigned char* p = U(der);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    // The input was not a SubjectPublicKeyInfo, so it is parsed again from its first byte as a
    // PKCS#1 key.
    p = U(der);
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  }
  // d2i_PUBKEY reads other key types as well, such as EC. They are dropped here, and callers see
  // the same null as for unreadable bytes.
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
  return key;
}

Pkey ReadPrivateKey(std::string_view der) {
  const unsigned char* p = U(der);
  // Recognises PKCS#1 and PKCS#8 by itself, so no second attempt is needed, but it also accepts
  // other key types, hence the RSA test.
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
  return key;
}

template <class I2D>
std::string Der(EVP_PKEY* key, I2D i2d) {
  // The first call, with no buffer, only measures. The second writes and moves p past the data,
  // which is why p is separate from out. An empty string means the encoding failed.
  int n = i2d(key, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d(key, &p);
  return out;
}

// Shared by N_encrypt_init and N_decrypt_init. Everything is checked and gathered in a local
// operation, which is freed on any early return; the context is written only by Attach at the end.
NS_RV InitCipher(NS_ATTRIBUTE* ctx, NS_ATTRIBUTE* key, Kind kind) {
  if (NS_RV rv = Ready()) return rv;
  NS_ULONG mech, keyType;
  std::string_view keyValue;
  if (!Number0(ctx, mech) || !Number0(key, keyType) || !Value(key, keyValue)) return NSR_BAD_ARGUMENT;
  auto op = std::make_unique<Op>(kind);
  op->mech = mech;
  if (mech == NSO_CTX_AES_ECB || mech == NSO_CTX_AES_CBC_PAD) {
    bool cbc = mech == NSO_CTX_AES_CBC_PAD;
    if (keyType != NSO_SECRET_KEY) return NSR_BAD_KEY;
    // The key length alone picks the AES variant: 16 bytes give AES-128, 24 give AES-192 and 32
    // give AES-256.
    switch (keyValue.size()) {
      case 16: op->cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb(); break;
      case 24: op->cipher = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb(); break;
      case 32: op->cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb(); break;
      default: return NSR_BAD_KEY;
    }
    op->key.assign(keyValue);
    if (cbc) {
      std::string_view iv;
      // A longer IV is accepted, but only its first 16 bytes, one AES block, are used. ECB skips
      // this step and keeps iv empty.
      if (!CtxAttr(ctx, NSA_AES_IV, iv) || iv.size() < 16) return NSR_BAD_IV;
      op->iv.assign(iv.substr(0, 16));
    }
  } else if (mech == NSO_CTX_RSA_PKCK_V15_ENCRYPT) {
    bool enc = kind == Kind::Encrypt;
    // Encryption needs the public key and decryption the private one; the object type is checked
    // before the bytes are parsed.
    if (keyType != (enc ? NSO_PUBLIC_KEY : NSO_PRIVATE_KEY)) return NSR_BAD_KEY;
    Pkey k = enc ? ReadPublicKey(keyValue) : ReadPrivateKey(keyValue);
    if (!k) return NSR_BAD_KEY;
    op->pkey = k.release();
  } else {
    return NSR_BAD_MECHANISM;
  }
  return Attach(ctx, std::move(op));
}

NS_RV RunCipher(NS_ATTRIBUTE* ctx, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output, Kind kind) {
  // Taking the operation first means it is over whatever happens next. After any error below, such
  // as a bad length, the caller must start again with init.
  OpPtr op = Take(ctx, kind);
  if (!op) return NSR_NO_OPERATION;
  if (NS_RV rv = Ready()) return rv;
  std::string_view in;
  if (!Value(input, in) || !IsOutput(output)) return NSR_BAD_ARGUMENT;
  bool enc = kind == Kind::Encrypt;
  std::string out;
  if (op->cipher != nullptr) {
    bool pad = op->mech == NSO_CTX_AES_CBC_PAD;
    // ECB has no padding here, so 32 bytes pass and 20 do not. CBC takes any length for
    // encryption; a bad length for decryption fails in EVP_CipherFinal_ex.
    if (!pad && in.size() % 16 != 0) return NSR_BAD_LENGTH;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // One spare block leaves room for padding, which adds a whole block when the input already
    // fits: 16 bytes become 32.
    out.resize(in.size() + 16);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, m = 0;
    if (!c || EVP_CipherInit_ex(c.get(), op->cipher, nullptr, U(op->key), op->iv.empty() ? nullptr : U(op->iv), enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), pad ? 1 : 0) != 1 ||
        EVP_CipherUpdate(c.get(), o, &n, U(in), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(c.get(), o + n, &m) != 1) {
      // A failed decryption may already have written plaintext here.
      OPENSSL_cleanse(out.data(), out.size());
      return NSR_CRYPTO_FAILED;
    }
    // Update wrote n bytes and Final m. Encrypting 20 bytes with CBC gives 16 + 16 = 32;
    // decrypting those gives 16 + 4 = 20.
    out.resize(static_cast<size_t>(n + m));
  } else {
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, op->pkey, nullptr));
    size_t len = 0;
    // Called twice: with null it sets len to the space needed, then with a buffer it does the work
    // and sets len to the real size.
    auto step = [&](unsigned char* o) {
      return enc ? EVP_PKEY_encrypt(c.get(), o, &len, U(in), in.size()) : EVP_PKEY_decrypt(c.get(), o, &len, U(in), in.size());
    };
    if (!c || (enc ? EVP_PKEY_encrypt_init(c.get()) : EVP_PKEY_decrypt_init(c.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 || step(nullptr) != 1)
      return NSR_CRYPTO_FAILED;
    out.resize(len);
    if (step(reinterpret_cast<unsigned char*>(out.data())) != 1) return NSR_CRYPTO_FAILED;
    // For decryption the first size is only an upper bound. With a 2048-bit key, len is 256 at
    // first and 16 after recovering a 16-byte message.
    out.resize(len);
  }
  NS_RV rv = PutOutput(output, out);
  // PutOutput has made its own copy, so this one is wiped whether or not the copy succeeded.
  OPENSSL_cleanse(out.data(), out.size());
  return rv;
}

// Builds a P-256 key from one of its two parts. A non-empty scalar, read as a big-endian number,
// makes the private key and point is ignored; otherwise point makes a public key. Null means
// OpenSSL could not build the key.
Pkey EcKey(std::string_view scalar, std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // Declared outside the branch because the builder keeps only the pointer until
  // OSSL_PARAM_BLD_to_param copies the number. Its deleter wipes the scalar.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(nullptr, &BN_clear_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0)) return nullptr;
  if (!scalar.empty()) {
    priv.reset(BN_bin2bn(U(scalar), static_cast<int>(scalar.size()), nullptr));
    if (!priv || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) return nullptr;
  } else if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

}  // namespace

extern "C" {

NS_RV N_safer_start(void) {
  return Guard([] {
    NS_ULONG s = gState.load();
    // Only a module that was never started or was terminated goes through the start. A running one
    // keeps its state, so a second start does not turn APPROVAL back into LOADED.
    if (s != 0 && s != NSS_MODULE_TERMINATE) return NS_RV{NSR_OK};
    // Power-on self-test: SHA-256 of "abc".
    static const unsigned char kAbc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr) != 1 || n != 32 || std::memcmp(md, kAbc, 32) != 0) {
      gState = NSS_MODULE_FATAL_ERROR;
      return NS_RV{NSR_CRYPTO_FAILED};
    }
    gState = NSS_MODULE_LOADED;
    return NS_RV{NSR_OK};
  });
}

NS_ULONG N_get_state(void) { return gState.load(); }

// Moves between DISAPPROVAL and APPROVAL in either direction, or to TERMINATE. LOADED cannot be
// requested; it is reached only through N_safer_start.
NS_RV N_change_state(NS_ULONG state) {
  NS_ULONG s = gState.load();
  bool running = s == NSS_MODULE_LOADED || s == NSS_MODULE_DISAPPROVAL || s == NSS_MODULE_APPROVAL;
  // Allowed from every state but 0, including FATAL_ERROR. Terminating and then calling
  // N_safer_start is thus the way to run the self-test again.
  if (state == NSS_MODULE_TERMINATE && s != 0) {
    gState = state;
    return NSR_OK;
  }
  if ((state == NSS_MODULE_DISAPPROVAL || state == NSS_MODULE_APPROVAL) && running) {
    gState = state;
    return NSR_OK;
  }
  return s == 0 ? NSR_NOT_STARTED : NSR_BAD_STATE;
}

NS_RV N_encrypt_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key) {
  return Guard([&] { return InitCipher(context, key, Kind::Encrypt); });
}
NS_RV N_decrypt_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key) {
  return Guard([&] { return InitCipher(context, key, Kind::Decrypt); });
}
NS_RV N_encrypt(NS_ATTRIBUTE* context, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output) {
  return Guard([&] { return RunCipher(context, input, output, Kind::Encrypt); });
}
NS_RV N_decrypt(NS_ATTRIBUTE* context, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output) {
  return Guard([&] { return RunCipher(context, input, output, Kind::Decrypt); });
}

NS_RV N_digest_init(NS_ATTRIBUTE* context) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    NS_ULONG mech;
    if (!Number0(context, mech)) return NSR_BAD_ARGUMENT;
    auto op = std::make_unique<Op>(Kind::Digest);
    switch (mech) {
      case NSO_CTX_SHA256: op->md = EVP_sha256(); break;
      case NSO_CTX_SHA512: op->md = EVP_sha512(); break;
      case NSO_CTX_MD5:
        // MD5 is refused when the operation is opened, before anything is attached to the context.
        if (gState.load() == NSS_MODULE_APPROVAL) return NSR_NOT_APPROVED;
        op->md = EVP_md5();
        break;
      default: return NSR_BAD_MECHANISM;
    }
    return Attach(context, std::move(op));
  });
}

NS_RV N_digest(NS_ATTRIBUTE* context, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output) {
  return Guard([&]() -> NS_RV {
    OpPtr op = Take(context, Kind::Digest);
    if (!op) return NSR_NO_OPERATION;
    if (NS_RV rv = Ready()) return rv;
    std::string_view in;
    if (!Value(input, in)) return NSR_BAD_ARGUMENT;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The whole input is hashed in this one call; digests have no update step, unlike HMAC.
    if (EVP_Digest(in.data(), in.size(), md, &n, op->md, nullptr) != 1) return NSR_CRYPTO_FAILED;
    return PutOutput(output, std::string_view(reinterpret_cast<char*>(md), n));
  });
}

NS_RV N_sign_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    NS_ULONG mech, keyType;
    std::string_view k;
    if (!Number0(context, mech) || !Number0(key, keyType) || !Value(key, k)) return NSR_BAD_ARGUMENT;
    if (mech != NSO_CTX_SHA1_HMAC) return NSR_BAD_MECHANISM;
    if (keyType != NSO_SECRET_KEY) return NSR_BAD_KEY;
    auto op = std::make_unique<Op>(Kind::Sign);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    op->mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once. Freeing
    // null is harmless if the fetch failed.
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // EVP_MAC_init takes a null key to mean that no key is being set. An empty HMAC key therefore
    // needs a real address with length 0.
    static const unsigned char kNoKey = 0;
    if (!op->mac || EVP_MAC_init(op->mac, k.empty() ? &kNoKey : U(k), k.size(), params) != 1) return NSR_CRYPTO_FAILED;
    return Attach(context, std::move(op));
  });
}

NS_RV N_sign_update(NS_ATTRIBUTE* context, NS_ATTRIBUTE* data) {
  return Guard([&]() -> NS_RV {
    // Only borrowed, so update can be called any number of times before N_sign_final, and the data
    // is authenticated in call order.
    Op* op = Peek(context, Kind::Sign);
    if (op == nullptr) return NSR_NO_OPERATION;
    std::string_view in;
    NS_RV rv = Ready();
    if (rv == NSR_OK && !Value(data, in)) rv = NSR_BAD_ARGUMENT;
    if (rv == NSR_OK && EVP_MAC_update(op->mac, U(in), in.size()) != 1) rv = NSR_CRYPTO_FAILED;
    if (rv != NSR_OK) Take(context, Kind::Sign);  // a failure ends the operation
    return rv;
  });
}

NS_RV N_sign_final(NS_ATTRIBUTE* context, NS_ATTRIBUTE* output) {
  return Guard([&]() -> NS_RV {
    OpPtr op = Take(context, Kind::Sign);
    if (!op) return NSR_NO_OPERATION;
    if (NS_RV rv = Ready()) return rv;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t n = 0;
    // Sets n to the real tag length, 20 bytes for SHA-1, out of the larger buffer.
    if (EVP_MAC_final(op->mac, mac, &n, sizeof mac) != 1) return NSR_CRYPTO_FAILED;
    return PutOutput(output, std::string_view(reinterpret_cast<char*>(mac), n));
  });
}

NS_RV N_verify_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* publicKey) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    NS_ULONG mech, keyType;
    std::string_view k;
    if (!Number0(context, mech) || !Number0(publicKey, keyType) || !Value(publicKey, k)) return NSR_BAD_ARGUMENT;
    if (mech != NSO_CTX_RSASSA_PKCK_SHA256) return NSR_BAD_MECHANISM;
    // An object of another type and a public key that cannot be read both end as NSR_BAD_KEY.
    Pkey key = keyType == NSO_PUBLIC_KEY ? ReadPublicKey(k) : nullptr;
    if (!key) return NSR_BAD_KEY;
    auto op = std::make_unique<Op>(Kind::Verify);
    op->pkey = key.release();
    return Attach(context, std::move(op));
  });
}

NS_RV N_verify(NS_ATTRIBUTE* context, NS_ATTRIBUTE* data, NS_ATTRIBUTE* signature) {
  return Guard([&]() -> NS_RV {
    OpPtr op = Take(context, Kind::Verify);
    if (!op) return NSR_NO_OPERATION;
    if (NS_RV rv = Ready()) return rv;
    std::string_view in, sig;
    if (!Value(data, in) || !Value(signature, sig)) return NSR_BAD_ARGUMENT;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, op->pkey) != 1) return NSR_CRYPTO_FAILED;
    // OpenSSL may return 0 or a negative value for a signature it cannot accept, so only 1 counts
    // as verified.
    return EVP_DigestVerify(md.get(), U(sig), sig.size(), U(in), in.size()) == 1 ? NSR_OK : NSR_VERIFY_FAILED;
  });
}

NS_RV N_seed_random(NS_ATTRIBUTE* context, NS_ATTRIBUTE* seed) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    NS_ULONG mech;
    std::string_view s;
    if (!Number0(context, mech) || !Value(seed, s) || s.empty()) return NSR_BAD_ARGUMENT;
    if (mech != NSO_CTX_RANDOM_X9_31) return NSR_BAD_MECHANISM;
    // A CTR-DRBG seeded from the system's entropy source; the caller's seed
    // goes in as personalisation, so a poor seed cannot weaken it.
    auto op = std::make_unique<Op>(Kind::Random);
    EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    // The null parent makes this generator draw its seed from the system rather than from another
    // generator.
    op->drbg = rand ? EVP_RAND_CTX_new(rand, nullptr) : nullptr;
    EVP_RAND_free(rand);
    char cipher[] = "AES-256-CTR";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    if (!op->drbg || EVP_RAND_instantiate(op->drbg, 256, 0, U(s), s.size(), params) != 1) return NSR_CRYPTO_FAILED;
    return Attach(context, std::move(op));
  });
}

NS_RV N_generate_random(NS_ATTRIBUTE* context, NS_ATTRIBUTE* output) {
  return Guard([&]() -> NS_RV {
    OpPtr op = Take(context, Kind::Random);
    // A seed serves one successful or failed N_generate_random call, since Take ends the
    // operation. A second call without a new N_seed_random gets NSR_NOT_SEEDED.
    if (!op) return NSR_NOT_SEEDED;
    if (NS_RV rv = Ready()) return rv;
    // Unlike the other output objects, this one must already hold a buffer, and its length says
    // how many bytes are wanted.
    if (output == nullptr || output[1].pValue == nullptr || output[1].ulValueLen == 0) return NSR_BAD_ARGUMENT;
    auto* p = static_cast<unsigned char*>(output[1].pValue);
    size_t left = output[1].ulValueLen;
    const size_t chunk = 1 << 16;  // the DRBG's largest request
    while (left > 0) {
      // A request for 100000 bytes is served as 65536 and then 34464. If a later piece fails, the
      // earlier ones stay in the buffer, so its contents count only when NSR_OK is returned.
      size_t n = left < chunk ? left : chunk;
      if (EVP_RAND_generate(op->drbg, p, n, 0, 0, nullptr, 0) != 1) return NSR_CRYPTO_FAILED;
      p += n;
      left -= n;
    }
    return NSR_OK;
  });
}

NS_RV N_generate_keypair(NS_ATTRIBUTE* context, NS_ATTRIBUTE* publicKey, NS_ATTRIBUTE* privateKey) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    NS_ULONG mech, bits;
    if (!Number0(context, mech) || !IsOutput(publicKey) || !IsOutput(privateKey)) return NSR_BAD_ARGUMENT;
    if (mech != NSO_CTX_RSA_KEYPAIR_GEN) return NSR_BAD_MECHANISM;
    // A missing or badly sized NSA_RSA_BITS gives the same error as a size outside 1024 to 4096.
    if (!CtxNumber(context, NSA_RSA_BITS, bits) || bits < 1024 || bits > 4096) return NSR_BAD_LENGTH;
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) return NSR_CRYPTO_FAILED;
    std::string pub = Der(key.get(), i2d_PUBKEY);
    std::string priv = Der(key.get(), i2d_PrivateKey);
    NS_RV rv = pub.empty() || priv.empty() ? NS_RV{NSR_CRYPTO_FAILED} : PutOutput(publicKey, pub);
    // The caller gets both keys or neither: if the private key cannot be stored, the public one is
    // released again.
    if (rv == NSR_OK && (rv = PutOutput(privateKey, priv)) != NSR_OK) N_clear_object(publicKey, 2);
    OPENSSL_cleanse(priv.data(), priv.size());
    return rv;
  });
}

NS_RV N_publickey_export(NS_ATTRIBUTE* exported, NS_ATTRIBUTE* publicKey) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    std::string_view k;
    if (!Value(publicKey, k) || exported == nullptr) return NSR_BAD_ARGUMENT;
    Pkey key = ReadPublicKey(k);
    if (!key) return NSR_BAD_KEY;
    std::string der = Der(key.get(), i2d_PUBKEY);
    if (der.empty()) return NSR_CRYPTO_FAILED;
    // With an empty slot 1 the module allocates the result. Otherwise slot 1 is the caller's
    // buffer: ulValueLen is its capacity on entry and the length written on return. If it is too
    // small, neither the buffer nor the length changes.
    if (IsOutput(exported)) return PutOutput(exported, der);
    if (exported[1].ulValueLen < der.size()) return NSR_BUFFER_TOO_SMALL;
    std::memcpy(exported[1].pValue, der.data(), der.size());
    exported[1].ulValueLen = der.size();
    return NSR_OK;
  });
}

NS_RV N_derive_key(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key, NS_ATTRIBUTE* output) {
  return Guard([&]() -> NS_RV {
    if (NS_RV rv = Ready()) return rv;
    NS_ULONG mech, curve, form;
    std::string_view own, peer;
    if (!Number0(context, mech) || !Value(key, own) || own.empty() || !IsOutput(output)) return NSR_BAD_ARGUMENT;
    if (mech != NSO_CTX_ECDH_DERIVE) return NSR_BAD_MECHANISM;
    if (!CtxNumber(context, NSA_EC_NUMBER, curve) || curve != 2) return NSR_BAD_MECHANISM;
    if (!CtxNumber(context, NSA_ECPT_FORM, form) || form != 0) return NSR_BAD_ARGUMENT;
    if (!CtxAttr(context, NSA_ECDH_PEERS_PUBLICKEY, peer)) return NSR_BAD_KEY;
    // The own key is built from its scalar and the peer's from its point, so each call leaves the
    // other argument empty.
    Pkey mine = EcKey(own, {});
    Pkey theirs = EcKey({}, peer);
    if (!mine || !theirs) return NSR_BAD_KEY;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return NSR_CRYPTO_FAILED;
    // OpenSSL checks the peer's key against the own key here, so a refusal is reported as a bad
    // key.
    if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) return NSR_BAD_KEY;
    // The first derive call only asks for the size, which is 32 bytes for P-256.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) return NSR_CRYPTO_FAILED;
    std::string secret(len, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) return NSR_CRYPTO_FAILED;
    secret.resize(len);
    NS_RV rv = PutOutput(output, secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return rv;
  });
}

NS_RV N_clear_object(NS_ATTRIBUTE* object, NS_ULONG slots) {
  if (object == nullptr) return NSR_BAD_ARGUMENT;
  for (NS_ULONG i = 0; i < slots; ++i) {
    void* p = object[i].pValue;
    if (p != nullptr) {
      std::lock_guard<std::mutex> lock(gMu);
      // Three cases: a module buffer is wiped and freed, an open operation is deleted, and any
      // other pointer belongs to the caller and is left alone. Clearing all 20 slots of a context
      // is therefore also how to abandon an operation; a smaller count does not reach its slot.
      if (auto it = gAllocs.find(p); it != gAllocs.end()) {
        OPENSSL_cleanse(p, it->second);
        std::free(p);
        gAllocs.erase(it);
      } else if (object[i].type == kOpSlotType && gOps.erase(static_cast<Op*>(p)) == 1) {
        delete static_cast<Op*>(p);
      }
    }
    // The slot is reset in all three cases, so clearing the same object again finds no pointers
    // and frees nothing twice.
    object[i] = NS_ATTRIBUTE{};
  }
  return NSR_OK;
}

// Returns string literals, never null, so the caller must not free them. Unlisted codes get a
// general text.
const char* N_get_errmsg(NS_RV rv) {
  switch (rv) {
    case NSR_OK: return "success";
    case NSR_NOT_STARTED: return "module not started";
    case NSR_BAD_STATE: return "module state does not allow this";
    case NSR_NOT_APPROVED: return "algorithm not approved in this state";
    case NSR_BAD_ARGUMENT: return "bad argument";
    case NSR_BAD_MECHANISM: return "mechanism not supported";
    case NSR_BAD_KEY: return "bad key";
    case NSR_BAD_IV: return "bad initialisation vector";
    case NSR_BAD_LENGTH: return "bad data length";
    case NSR_NO_OPERATION: return "no operation in progress";
    case NSR_BUFFER_TOO_SMALL: return "buffer too small";
    case NSR_NOT_SEEDED: return "random generator not seeded";
    case NSR_CRYPTO_FAILED: return "crypto operation failed";
    case NSR_VERIFY_FAILED: return "signature verification failed";
    case NSR_NO_MEMORY: return "out of memory";
    default: return "unknown error";
  }
}

}  // extern "C"
