#include "crypto/ecb256.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/openssl_util.h"

namespace crypto {

using lumet::Status;

namespace {

constexpr size_t kBlock = 16;

// The AES-256 key schedule (FIPS-197) with the AES-NI key-assist step.
#define ORVO_AES_TARGET __attribute__((target("aes,sse4.1")))

// Leaves each word as the XOR of itself and all lower words: w0, w1, w2, w3 become w0, w0^w1,
// w0^w1^w2, w0^w1^w2^w3. That is the chained part of the key schedule, done without a loop over
// words.
ORVO_AES_TARGET __m128i SpreadWords(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// The even round key: rotated, substituted last word with the round constant.
ORVO_AES_TARGET __m128i EvenKey(__m128i prev, __m128i assist) {
  // 0xff copies word 3 of the assist result, the one holding the rotation and round constant, into
  // all four words.
  return _mm_xor_si128(SpreadWords(prev), _mm_shuffle_epi32(assist, 0xff));
}

// The odd round key: substituted (not rotated) last word of the even key.
ORVO_AES_TARGET __m128i OddKey(__m128i prev, __m128i even) {
  // 0xaa picks word 2, which is substituted but neither rotated nor mixed with the constant, so
  // the 0 passed here has no effect.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
  return _mm_xor_si128(SpreadWords(prev), t);
}

// Fills both schedules from 32 key bytes. The key may sit at any address, but enc and dec must be
// 16-byte aligned because the stores are the aligned kind.
ORVO_AES_TARGET void ExpandKey(const unsigned char* key, unsigned char (*enc)[16],
                               unsigned char (*dec)[16]) {
  __m128i rk[15];
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  rk[0] = a;
  rk[1] = b;
// A macro because the assist instruction takes its round constant as an immediate, which a loop
// variable can't supply. Each step yields two round keys except the last: i = 14 stops after
// rk[14], the end of the array.
#define ORVO_AES_ROUND(i, rcon)                          \
  a = EvenKey(a, _mm_aeskeygenassist_si128(b, rcon));    \
  rk[i] = a;                                             \
  if (i < 14) {                                          \
    b = OddKey(b, a);                                    \
    rk[i + 1] = b;                                       \
  }
  ORVO_AES_ROUND(2, 0x01)
  ORVO_AES_ROUND(4, 0x02)
  ORVO_AES_ROUND(6, 0x04)
  ORVO_AES_ROUND(8, 0x08)
  ORVO_AES_ROUND(10, 0x10)
  ORVO_AES_ROUND(12, 0x20)
  ORVO_AES_ROUND(14, 0x40)
#undef ORVO_AES_ROUND
  for (int i = 0; i < 15; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(enc[i]), rk[i]);
  _mm_store_si128(reinterpret_cast<__m128i*>(dec[0]), rk[14]);
  // The decrypt instructions expect the inner round keys passed through the inverse column mix and
  // in reverse order, so dec[1] comes from rk[13] and dec[13] from rk[1]. The first and last keys
  // are stored unmixed.
  for (int i = 1; i < 14; ++i)
    _mm_store_si128(reinterpret_cast<__m128i*>(dec[i]), _mm_aesimc_si128(rk[14 - i]));
  _mm_store_si128(reinterpret_cast<__m128i*>(dec[14]), rk[0]);
  for (auto& k : rk) k = _mm_setzero_si128();
  a = b = _mm_setzero_si128();
}

#define ORVO_VAES_TARGET __attribute__((target("avx512f,vaes")))

// The direction is a template argument, so it is settled at compile time and the inner loops carry
// no branch.
template <bool Dec>
ORVO_VAES_TARGET inline __m512i Round(__m512i x, __m512i k) {
  if constexpr (Dec) return _mm512_aesdec_epi128(x, k);
  else return _mm512_aesenc_epi128(x, k);
}

template <bool Dec>
ORVO_VAES_TARGET inline __m512i LastRound(__m512i x, __m512i k) {
  if constexpr (Dec) return _mm512_aesdeclast_epi128(x, k);
  else return _mm512_aesenclast_epi128(x, k);
}

// Four blocks per 512-bit register, eight registers at a time so that the
// cipher units always have independent work (measured: about 7 % faster
// than four on a processor with 512-bit AES units); then four at a time,
// and the last one to three blocks through a mask.
template <bool Dec, int Regs>
ORVO_VAES_TARGET inline void VectorRun(const __m512i* k, const char* in, char* out) {
  __m512i x[Regs];
#pragma GCC unroll 8
  for (int j = 0; j < Regs; ++j) x[j] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), k[0]);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < Regs; ++j) x[j] = Round<Dec>(x[j], k[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < Regs; ++j) _mm512_storeu_si512(out + 64 * j, LastRound<Dec>(x[j], k[14]));
}

template <bool Dec>
ORVO_VAES_TARGET void VectorBlocks(const unsigned char (*rk)[16], const char* in, char* out,
                                   size_t blocks) {
  __m512i k[15];
  for (int r = 0; r < 15; ++r)
    k[r] = _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xffff), _mm_load_si128(reinterpret_cast<const __m128i*>(rk[r])));
  size_t i = 0;
  for (; i + 32 <= blocks; i += 32) VectorRun<Dec, 8>(k, in + i * kBlock, out + i * kBlock);
  for (; i + 16 <= blocks; i += 16) VectorRun<Dec, 4>(k, in + i * kBlock, out + i * kBlock);
  for (; i < blocks; i += 4) {
    const size_t n = std::min<size_t>(4, blocks - i);
    const auto mask = static_cast<__mmask8>((1u << (2 * n)) - 1);  // two 64-bit lanes a block
    __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi64(mask, in + i * kBlock), k[0]);
    for (int r = 1; r < 14; ++r) x = Round<Dec>(x, k[r]);
    _mm512_mask_storeu_epi64(out + i * kBlock, mask, LastRound<Dec>(x, k[14]));
  }
  for (auto& r : k) r = _mm512_setzero_si512();
}

// Lets unique_ptr free the context on every return path of Evp.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Asked of the processor itself: the compilers' feature names differ, and
// AVX-512 also needs the system to save the vector registers (XCR0).
bool Ecb256::VectorAvailable() {
  // A function-local static, so the processor is queried once and concurrent first calls are
  // synchronized by the language.
  static const bool available = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool aes = c & (1u << 25), sse41 = c & (1u << 19), osxsave = c & (1u << 27);
    // The osxsave bit has to be tested before xgetbv, which faults as an invalid instruction where
    // the system has not enabled it.
    if (!aes || !sse41 || !osxsave) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    constexpr unsigned kAvx512State = 0xe6;  // SSE, AVX, opmask, upper and high ZMM
    // All the state bits must be set: a system saving only SSE and AVX state gives lo & 0xe6 =
    // 0x06 and is turned down.
    if ((lo & kAvx512State) != kAvx512State) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 16)) && (c & (1u << 9));  // AVX512F, VAES
  }();
  return available;
}

// Any key length is accepted. A 9-byte key is followed by 23 '0' characters (the digit, not zero
// bytes), and bytes beyond the 32nd are ignored.
Ecb256::Ecb256(std::string_view key, Engine engine) {
  std::memset(key_, '0', sizeof key_);
  std::memcpy(key_, key.data(), std::min(key.size(), sizeof key_));
  vector_ = engine == Engine::Best && VectorAvailable();
  // The schedules are filled only for the vector path; Evp works from key_ alone.
  if (vector_) ExpandKey(key_, enc_, dec_);
}

Ecb256::Ecb256(const Ecb256& other) { *this = other; }

Ecb256& Ecb256::operator=(const Ecb256& other) {
  // Copying onto itself would hand memcpy overlapping ranges, which is undefined.
  if (this != &other) {
    std::memcpy(key_, other.key_, sizeof key_);
    std::memcpy(enc_, other.enc_, sizeof enc_);
    std::memcpy(dec_, other.dec_, sizeof dec_);
    vector_ = other.vector_;
  }
  return *this;
}

Ecb256::~Ecb256() { Clear(); }

// OPENSSL_cleanse is used because a plain memset just before the object dies could be optimized
// away.
void Ecb256::Clear() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(enc_, sizeof enc_);
  OPENSSL_cleanse(dec_, sizeof dec_);
}

Status Ecb256::Encrypt(const char* in, char* out, size_t len) const {
  if (!vector_) return Evp(in, out, len, true);
  // The division drops a partial block: 40 bytes give 2 blocks, and the last 8 stay untouched in
  // out.
  VectorBlocks<false>(enc_, in, out, len / kBlock);
  return Status::OK();
}

Status Ecb256::Decrypt(const char* in, char* out, size_t len) const {
  if (!vector_) return Evp(in, out, len, false);
  VectorBlocks<true>(dec_, in, out, len / kBlock);
  return Status::OK();
}

Status Ecb256::Evp(const char* in, char* out, size_t len, bool encrypt) const {
  // Rounds down to whole blocks, matching the vector path; under 16 bytes nothing is left and no
  // context is made.
  len -= len % kBlock;
  if (len == 0) return Status::OK();
  const char* what = encrypt ? "EncryptUpdate" : "DecryptUpdate";
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_, nullptr,
                                encrypt ? 1 : 0) != 1)
    return Status::Errorf("fail to call {}, {}", encrypt ? "NewEncryptionCipherCtx"
                                                         : "NewDecryptionCipherCtx",
                          SslError());
  // With padding on, decryption would hold back the last block until a final call, and none is
  // made here.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  auto* o = reinterpret_cast<unsigned char*>(out);
  auto* i = reinterpret_cast<const unsigned char*>(in);
  // EVP counts in int: very large buffers go in whole-block slices.
  constexpr size_t kSlice = size_t{1} << 30;
  // The slice size is a multiple of 16 and fits in an int. ECB carries nothing from block to
  // block, so the cuts don't alter the output: 2.5 GiB goes as two slices of 1 GiB and one of half
  // that.
  for (size_t done = 0; done < len;) {
    const size_t part = std::min(len - done, kSlice);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), o + done, &n, i + done, static_cast<int>(part)) != 1)
      return Status::Errorf("fail to call {}, {}", what, SslError());
    done += part;
  }
  return Status::OK();
}

}  // namespace crypto
