/*
 * Turns strings into the slot arrays the nSafer module works on, runs one operation and hands back
 * the result as base64, hex or raw bytes. Context carries the mechanism and its parameters, Object
 * a key, an input or an output; both keep pointers to outside bytes, so the strings behind them
 * must stay alive and unchanged until the last module call. Strings are declared before the
 * objects that point at them and ClearAtEnd after the objects, so destruction in reverse order
 * clears the objects while their buffers still exist and wipes a Secret later. Results have to be
 * copied out of slot 1 before the return that triggers the clearing.
 */
#include "nshccrypto/nSafer.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "cmvpcrypto/utils.h"
#include "nsafer.h"

namespace nshc {

using cmvp::base64_decode;
using cmvp::base64_encode;
using lumet::Status;

namespace {

// Key material is wiped with three passes of zeros once used.
void wipe(std::string& s) {
  // The volatile pointer keeps the compiler from dropping these writes as dead stores to a string
  // about to be destroyed. They cover size() bytes, so a secret must not be shortened before it is
  // wiped.
  volatile char* p = s.data();
  for (int pass = 0; pass < 3; ++pass)
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// Owns decoded key or seed bytes and wipes them on whichever return a method takes, error returns
// included. Copying is off so that no second buffer with the same bytes appears unnoticed.
struct Secret {
  std::string v;
  explicit Secret(std::string s) : v(std::move(s)) {}
  ~Secret() { wipe(v); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// An operation's context: slot 0 the mechanism, then parameters in order.
class Context {
 public:
  // Slot 0 points at this object's own mech_, and number slots point into numbers_, so a copy
  // would hold pointers into the Context it came from; hence the deleted copy operations.
  explicit Context(uint32_t mechanism) : mech_(mechanism) { slots_[0] = {NSA_OBJECT_TYPE, &mech_, 4, 0}; }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Stores the pointer, not the bytes. next_ simply advances, so callers must keep to the
  // context's capacity; the fullest context here is the ECDH one, with three parameters after slot
  // 0.
  void add(NS_ULONG type, const void* value, size_t len, bool sensitive) {
    slots_[next_++] = {type, const_cast<void*>(value), len, static_cast<NS_BBOOL>(sensitive)};
  }
  void addNumber(NS_ULONG type, uint32_t n) {
    // Parked at the index of the slot it will fill, so each number has its own address for the
    // life of the Context. add() advances next_, so this has to come first.
    numbers_[next_] = n;
    add(type, &numbers_[next_], 4, false);
  }
  NS_ATTRIBUTE* get() { return slots_; }

 private:
  NS_CONTEXT slots_{};
  uint32_t mech_;
  uint32_t numbers_[NS_CONTEXT_SLOTS] = {};
  int next_ = 1;
};

// A key, data or output object (output: slot 1 left for the module).
class Object {
 public:
  explicit Object(uint32_t type) : type_(type) { slots_[0] = {NSA_OBJECT_TYPE, &type_, 4, 0}; }
  // Slot 1 is marked sensitive whatever the object type, public keys and plain data included.
  Object(uint32_t type, std::string_view value) : Object(type) {
    slots_[1] = {NSA_VALUE, const_cast<char*>(value.data()), value.size(), 1};
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  void sensitiveOutput() { slots_[1].bSensitive = 1; }
  // A caller-owned buffer for the module to fill.
  void buffer(std::string& b, bool sensitive) {
    slots_[1] = {NSA_VALUE, b.data(), b.size(), static_cast<NS_BBOOL>(sensitive)};
  }
  bool hasValue() const { return slots_[1].pValue != nullptr; }
  // Borrows the bytes in slot 1. An unfilled slot gives an empty view, which only hasValue() can
  // tell from a zero-length value.
  std::string_view value() const {
    if (slots_[1].pValue == nullptr) return {};
    return {static_cast<const char*>(slots_[1].pValue), slots_[1].ulValueLen};
  }
  NS_ATTRIBUTE* get() { return slots_; }

 private:
  NS_OBJECT slots_{};
  uint32_t type_;
};

// N_clear_object with 2 slots on each named object when the operation ends.
class ClearAtEnd {
 public:
  ClearAtEnd(std::initializer_list<Object*> objects) : objects_(objects) {}
  ~ClearAtEnd() {
    for (Object* o : objects_) N_clear_object(o->get(), 2);
  }
  ClearAtEnd(const ClearAtEnd&) = delete;
  ClearAtEnd& operator=(const ClearAtEnd&) = delete;

 private:
  std::vector<Object*> objects_;
};

// Prints a failing call's message (a printf format taking the module's text,
// or a bare code) and names the step in the returned error.
Status failed(const char* format, const char* step, NS_RV rv) {
  // Some callers pass a bare code such as "7777": printf ignores the extra argument, and as the
  // code has no newline, the flush is what gets it out at once.
  std::printf(format, N_get_errmsg(rv));
  std::fflush(stdout);
  return Status::Errorf("{} failed, {}", step, N_get_errmsg(rv));
}

// For 20 bytes, 20 % 16 is 4, so 12 zeros bring the size to 32; sizes 0, 16 and 32 stay as they
// are. Nothing records how many zeros were added, so decrypted text still carries them.
std::string zeroPadded(std::string data) {
  if (data.size() % 16 != 0) data.append(16 - data.size() % 16, '\0');
  return data;
}

// Shared shape of the AES operations: init, then one work call.
Status aes(bool encrypt, Context& ctx, Object& key, Object& in, Object& out, const char* initMsg, const char* workMsg) {
  // Plaintext coming out of a decryption is marked sensitive, ciphertext is not.
  if (!encrypt) out.sensitiveOutput();
  NS_RV rv = encrypt ? N_encrypt_init(ctx.get(), key.get()) : N_decrypt_init(ctx.get(), key.get());
  if (rv != 0) return failed(initMsg, encrypt ? "N_encrypt_init" : "N_decrypt_init", rv);
  rv = encrypt ? N_encrypt(ctx.get(), in.get(), out.get()) : N_decrypt(ctx.get(), in.get(), out.get());
  if (rv != 0) return failed(workMsg, encrypt ? "N_encrypt" : "N_decrypt", rv);
  return Status::OK();
}

// One-shot hash behind the SHA-256, SHA-512 and MD5 methods. It writes out only once both module
// calls have succeeded, so the callers empty it beforehand.
Status digest(uint32_t mechanism, const std::string& data, std::string& out, bool hex) {
  Context ctx(mechanism);
  Object in(NSO_DATA, data), o(NSO_DATA);
  o.sensitiveOutput();
  ClearAtEnd clear{&in, &o};
  NS_RV rv = N_digest_init(ctx.get());
  if (rv != 0) return failed("N_digest_init fails: %s\n", "N_digest_init", rv);
  rv = N_digest(ctx.get(), in.get(), o.get());
  if (rv != 0) return failed("N_digest fails: %s\n", "N_digest", rv);
  out = hex ? cmvp::hexStr(o.value()) : base64_encode(o.value());
  return Status::OK();
}

// Reads one DER element off the front of `in`.
bool readDer(std::string_view& in, unsigned char& tag, std::string_view& content) {
  // The view moves past an element only on success, so repeated calls walk through siblings;
  // content points into the same memory.
  if (in.size() < 2) return false;
  tag = static_cast<unsigned char>(in[0]);
  size_t len = static_cast<unsigned char>(in[1]);
  size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow. 30 82 01 0A gives n = 2, len
  // = 0x010A = 266 and header = 4. A count of zero is the indefinite form, which DER forbids, and
  // the limit of four keeps len within 32 bits.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    header += n;
  }
  // The size is at least header by now, so the subtraction can't wrap, whereas header + len could
  // overflow where size_t has 32 bits.
  if (in.size() - header < len) return false;
  content = in.substr(header, len);
  in.remove_prefix(header + len);
  return true;
}

}  // namespace

// The first element inside the outer SEQUENCE decides the form: an INTEGER is already the modulus
// of an RSAPublicKey, while a SEQUENCE is the algorithm identifier and the key sits deeper.
size_t rsaModulusLength(const std::string& der) {
  constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kBitString = 0x03;
  std::string_view rest = der, outer, first;
  unsigned char tag;
  if (!readDer(rest, tag, outer) || tag != kSequence || !readDer(outer, tag, first)) return 0;
  if (tag == kSequence) {  // SubjectPublicKeyInfo: algorithm, then the key in a bit string
    std::string_view bits, inner;
    // The algorithm has been consumed, so this reads its next sibling. A bit string's first byte
    // counts the unused bits at its end; an encoded key fills whole bytes, so a value other than 0
    // is refused.
    if (!readDer(outer, tag, bits) || tag != kBitString || bits.empty() || bits[0] != 0) return 0;
    bits.remove_prefix(1);
    if (!readDer(bits, tag, inner) || tag != kSequence || !readDer(inner, tag, first)) return 0;
  }
  if (tag != kInteger) return 0;
  while (!first.empty() && first[0] == 0) first.remove_prefix(1);
  // DER puts a zero byte before a positive integer whose top bit is set, so a 1024-bit modulus
  // takes 129 content bytes; with that byte gone this returns 128, the signature length.
  return first.size();
}

// Can be called again to bring the module back from another state, as the change is requested only
// when the current state differs. MD5 depends on it: the module refuses that digest in
// NSS_MODULE_APPROVAL.
bool nSafer::init() {
  N_safer_start();
  if (N_get_state() != NSS_MODULE_DISAPPROVAL) return N_change_state(NSS_MODULE_DISAPPROVAL) == 0;
  return true;
}

Status nSafer::NSaferAESEnc(const std::string& keyBase64, const std::string& ivBase64, const std::string& strDataB64,
                            std::string& encData) {
  // Done before the arguments are decoded, so encData must not be the same string as one of the
  // inputs.
  encData.clear();
  Secret key(base64_decode(keyBase64));
  std::string iv = base64_decode(ivBase64);
  std::string data = base64_decode(strDataB64);
  // The context names exactly 16 bytes of IV; of a longer one, just the first 16 count.
  if (iv.size() < 16) return Status::Error("iv shorter than 16 bytes");
  Context ctx(NSO_CTX_AES_CBC_PAD);
  ctx.add(NSA_AES_IV, iv.data(), 16, true);
  Object k(NSO_SECRET_KEY, key.v), in(NSO_DATA, data), out(NSO_DATA);
  ClearAtEnd clear{&in, &out};
  if (Status st = aes(true, ctx, k, in, out, "NSaferAESEnc fails: %s\n", "NSaferAESEnc fails: %s\n"); !st.ok()) return st;
  encData = base64_encode(out.value());
  return Status::OK();
}

Status nSafer::NSaferAESDec(const std::string& keyBase64, const std::string& ivBase64, const std::string& base64Data,
                            std::string& decData) {
  decData.clear();
  Secret key(base64_decode(keyBase64));
  std::string iv = base64_decode(ivBase64);
  std::string data = base64_decode(base64Data);
  if (iv.size() < 16) return Status::Error("iv shorter than 16 bytes");
  Context ctx(NSO_CTX_AES_CBC_PAD);
  ctx.add(NSA_AES_IV, iv.data(), 16, true);
  Object k(NSO_SECRET_KEY, key.v), in(NSO_DATA, data), out(NSO_DATA);
  ClearAtEnd clear{&in, &out};
  if (Status st = aes(false, ctx, k, in, out, "NSaferAESDec fails: %s\n", "NSaferAESDec fails: %s\n"); !st.ok()) return st;
  decData = base64_encode(out.value());
  return Status::OK();
}

Status nSafer::NSaferSha256(const std::string& strData, std::string& hashData) {
  hashData.clear();
  return digest(NSO_CTX_SHA256, strData, hashData, false);
}

Status nSafer::NSaferSha512(const std::string& strData, std::string& hashData) {
  hashData.clear();
  return digest(NSO_CTX_SHA512, strData, hashData, false);
}

Status nSafer::NSaferHash_MD5Mode(const std::string& data, std::string& out) {
  out.clear();
  return digest(NSO_CTX_MD5, data, out, true);
}

Status nSafer::NSaferHmacSha1(const std::string& keyBase64, const std::string& strDataB64, std::string& hashData) {
  hashData.clear();
  Secret key(base64_decode(keyBase64));
  std::string data = base64_decode(strDataB64);
  Context ctx(NSO_CTX_SHA1_HMAC);
  Object k(NSO_SECRET_KEY, key.v), in(NSO_DATA, data), out(NSO_DATA);
  out.sensitiveOutput();
  ClearAtEnd clear{&k, &in, &out};
  const char* msg = "NSaferHmacSha1 fails: %s\n";
  if (NS_RV rv = N_sign_init(ctx.get(), k.get())) return failed(msg, "N_sign_init", rv);
  if (NS_RV rv = N_sign_update(ctx.get(), in.get())) return failed(msg, "N_sign_update", rv);
  if (NS_RV rv = N_sign_final(ctx.get(), out.get())) return failed(msg, "N_sign_final", rv);
  hashData = base64_encode(out.value());
  return Status::OK();
}

Status nSafer::NSaferValid(const std::string& keyBase64, const std::string& dataBase64, std::string& valid) {
  // Set first so that each early return leaves "NO". A signature that doesn't match also comes
  // back as an error Status, not as a success with "NO".
  valid = "NO";
  std::string key = base64_decode(keyBase64);
  std::string value = base64_decode(dataBase64);
  size_t sigLen = rsaModulusLength(key);
  if (sigLen == 0) return Status::Error("public key cannot be read");
  if (value.size() < sigLen) return Status::Error("value shorter than a signature");
  // With a 1024-bit key, a 130-byte value splits into a 2-byte message and a 128-byte signature.
  // The size check above keeps the subtraction from wrapping; a value of exactly 128 bytes means
  // an empty message.
  std::string_view message = std::string_view(value).substr(0, value.size() - sigLen);
  std::string_view signature = std::string_view(value).substr(value.size() - sigLen);
  Context ctx(NSO_CTX_RSASSA_PKCK_SHA256);
  Object k(NSO_PUBLIC_KEY, key), in(NSO_DATA, message), sig(NSO_DATA, signature);
  ClearAtEnd clear{&k, &in, &sig};
  if (NS_RV rv = N_verify_init(ctx.get(), k.get())) return failed("N_verify_init failed: %s\n", "N_verify_init", rv);
  if (NS_RV rv = N_verify(ctx.get(), in.get(), sig.get())) return failed("N_verify failed: %s\n", "N_verify", rv);
  valid = "OK";
  return Status::OK();
}

Status nSafer::NSaferRnadom(int rand_len, std::string& randamValue) {
  randamValue.clear();
  if (rand_len <= 0) return Status::Errorf("bad random size {}", rand_len);
  Secret seed(std::string(20, '\0'));
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from got until all 20 are there; only an error other than EINTR ends it early.
  for (size_t got = 0; got < seed.v.size();) {
    ssize_t n = getrandom(seed.v.data() + got, seed.v.size() - got, 0);
    if (n < 0 && errno != EINTR) return Status::Error("fail to read the system random source");
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string buffer(static_cast<size_t>(rand_len), '\0');
  Context ctx(NSO_CTX_RANDOM_X9_31);
  Object s(NSO_DATA, seed.v), out(NSO_DATA);
  out.buffer(buffer, true);
  ClearAtEnd clear{&s, &out};
  if (NS_RV rv = N_seed_random(ctx.get(), s.get())) return failed("N_seed_random failed: %s\n", "N_seed_random", rv);
  if (NS_RV rv = N_generate_random(ctx.get(), out.get()))
    return failed("N_generate_random failed: %s\n", "N_generate_random", rv);
  // The module wrote through the pointer in slot 1, so the full rand_len bytes are read from
  // buffer itself.
  randamValue = base64_encode(buffer);
  return Status::OK();
}

Status nSafer::NSaferAESEncWithBase64(const std::string& key, const std::string& data, std::string& out) {
  out.clear();
  const std::string zeroIv(16, '\0');
  std::string padded = zeroPadded(data);
  Context ctx(NSO_CTX_AES_ECB);
  ctx.add(NSA_AES_IV, zeroIv.data(), zeroIv.size(), true);
  Object k(NSO_SECRET_KEY, key), in(NSO_DATA, padded), o(NSO_DATA);
  ClearAtEnd clear{&in, &o};
  if (Status st = aes(true, ctx, k, in, o, "7777", "8888"); !st.ok()) return st;
  out = base64_encode(o.value());
  return Status::OK();
}

Status nSafer::NSaferAESDecWithBase64(const std::string& key, const std::string& dataBase64, std::string& out) {
  const std::string zeroIv(16, '\0');
  std::string padded = zeroPadded(base64_decode(dataBase64));
  Context ctx(NSO_CTX_AES_ECB);
  ctx.add(NSA_AES_IV, zeroIv.data(), zeroIv.size(), true);
  Object k(NSO_SECRET_KEY, key), in(NSO_DATA, padded), o(NSO_DATA);
  ClearAtEnd clear{&in, &o};
  if (Status st = aes(false, ctx, k, in, o, "2222", "1111"); !st.ok()) return st;
  // Text already in out stays in front, and on a failure out is left as it came.
  out.append(o.value());
  return Status::OK();
}

Status nSafer::NSaferAESEnc_CBCMode(const std::string& key, const std::string& data, std::string& out) {
  out.clear();
  Context ctx(NSO_CTX_AES_CBC_PAD);
  // The key's length is passed as the IV length too, so a 16-byte key supplies exactly one block.
  ctx.add(NSA_AES_IV, key.data(), key.size(), true);
  Object k(NSO_SECRET_KEY, key), in(NSO_DATA, data), o(NSO_DATA);
  ClearAtEnd clear{&in, &o};
  if (Status st = aes(true, ctx, k, in, o, "33333", "4444"); !st.ok()) return st;
  out = cmvp::hexStr(o.value());
  return Status::OK();
}

Status nSafer::NSaferAESDec_CBCMode(const std::string& key, const std::string& hexData, std::string& out) {
  std::string data = cmvp::hexstr_to_char(hexData);
  if (data.empty()) return Status::Error("ciphertext is not hex");
  Context ctx(NSO_CTX_AES_CBC_PAD);
  ctx.add(NSA_AES_IV, key.data(), key.size(), true);
  Object k(NSO_SECRET_KEY, key), in(NSO_DATA, data), o(NSO_DATA);
  ClearAtEnd clear{&in, &o};
  if (Status st = aes(false, ctx, k, in, o, "5555", "6666"); !st.ok()) return st;
  out.append(o.value());
  return Status::OK();
}

Status nSafer::NSaferRSAEncMode(const std::string& keyBase64, const std::string& data, std::string& out) {
  out.clear();
  std::string key = base64_decode(keyBase64);
  Context ctx(NSO_CTX_RSA_PKCK_V15_ENCRYPT);
  ctx.addNumber(NSA_RSA_PRIME_TYPE, 0);
  // PKCS#1 v1.5 padding takes at least 11 of the 128 bytes of a 1024-bit block, which leaves at
  // most 117 for data.
  ctx.addNumber(NSA_RSA_BITS, 1024);
  Object k(NSO_PUBLIC_KEY, key), in(NSO_DATA, data), o(NSO_DATA);
  ClearAtEnd clear{&k, &in, &o};
  if (NS_RV rv = N_encrypt_init(ctx.get(), k.get())) return failed("N_encrypt_init failed: %s\n", "N_encrypt_init", rv);
  if (NS_RV rv = N_encrypt(ctx.get(), in.get(), o.get())) return failed("N_encrypt failed: %s\n", "N_encrypt", rv);
  out = base64_encode(o.value());
  return Status::OK();
}

Status nSafer::NSaferRSADecMode(const std::string& keyBase64, const std::string& dataBase64, std::string& out) {
  Secret key(base64_decode(keyBase64));
  std::string data = base64_decode(dataBase64);
  Context ctx(NSO_CTX_RSA_PKCK_V15_ENCRYPT);
  ctx.addNumber(NSA_RSA_PRIME_TYPE, 0);
  ctx.addNumber(NSA_RSA_BITS, 1024);
  Object k(NSO_PRIVATE_KEY, key.v), in(NSO_DATA, data), o(NSO_DATA);
  o.sensitiveOutput();
  ClearAtEnd clear{&k, &in, &o};
  if (NS_RV rv = N_decrypt_init(ctx.get(), k.get())) return failed("N_decrypt_init failed: %s\n", "N_decrypt_init", rv);
  if (NS_RV rv = N_decrypt(ctx.get(), in.get(), o.get())) return failed("N_decrypt failed: %s\n", "N_decrypt", rv);
  out.append(o.value());
  return Status::OK();
}

Status nSafer::NSafer_RSA_Generate_Keypair_base64(std::string& privateKey, std::string& publicKey) {
  privateKey.clear();
  publicKey.clear();
  Context ctx(NSO_CTX_RSA_KEYPAIR_GEN);
  ctx.addNumber(NSA_RSA_PRIME_TYPE, 0);
  ctx.addNumber(NSA_RSA_BITS, 1024);
  Object pub(NSO_PUBLIC_KEY), priv(NSO_PRIVATE_KEY);
  priv.sensitiveOutput();
  std::string exportBuffer(256, '\0');
  Object exported(NSO_DATA);
  exported.buffer(exportBuffer, false);
  // The public key and the export are cleared too, or their values would leak.
  ClearAtEnd clear{&priv, &pub, &exported};
  if (NS_RV rv = N_generate_keypair(ctx.get(), pub.get(), priv.get()))
    return failed("N_generate_keypair failed: %s\n", "N_generate_keypair", rv);
  if (pub.hasValue()) N_publickey_export(exported.get(), pub.get());  // its result is not used
  publicKey = base64_encode(pub.value());
  privateKey = base64_encode(priv.value());
  return Status::OK();
}

Status nSafer::NSafer_Derive_key(const std::string& keyBase64, const std::string& peerBase64, std::string& out) {
  Secret key(base64_decode(keyBase64));
  std::string peer = base64_decode(peerBase64);
  Context ctx(NSO_CTX_ECDH_DERIVE);
  ctx.addNumber(NSA_EC_NUMBER, 2);
  ctx.addNumber(NSA_ECPT_FORM, 0);
  ctx.add(NSA_ECDH_PEERS_PUBLICKEY, peer.data(), peer.size(), false);
  // The own private scalar goes in as an NSO_PUBLIC_KEY object, while the peer's point travels in
  // the context.
  Object k(NSO_PUBLIC_KEY, key.v), o(NSO_SECRET_KEY);
  o.sensitiveOutput();
  ClearAtEnd clear{&k, &o};
  if (NS_RV rv = N_derive_key(ctx.get(), k.get(), o.get())) return failed("N_derive_key failed: %s\n", "N_derive_key", rv);
  // Raw bytes, not base64: 32 of them for this curve, added after what out already holds.
  out.append(o.value());
  return Status::OK();
}

}  // namespace nshc
