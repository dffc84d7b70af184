/*
 * Codes 64-bit fields, encrypts and decrypts bodies and builds frames on one buffer in which
 * dataSize, not data.size(), marks the valid bytes. Writes append at dataSize, while the cipher
 * calls replace the buffer and update dataSize. A reply must be encrypted before its header is
 * taken, because padding changes the total.
 */
#include "orvoserver/packet.h"

#include <cstring>

#include "crypto/aes.h"

namespace orvo {

int64_t packet::peekInt64() {
  uint32_t low = 0, high = 0;
  // With 4 to 7 bytes left only the low half is read and cp moves by 4; with fewer, cp stays.
  if (remaining() < 4) return 0;
  low = getU32(data.data() + cp);
  cp += 4;
  if (remaining() < 4) return static_cast<int64_t>(low);
  high = getU32(data.data() + cp);
  cp += 4;
  return static_cast<int64_t>(uint64_t(high) << 32 | low);
}

void packet::pokeInt64(int64_t v) {
  Bytes b;
  putU32(b, static_cast<uint32_t>(static_cast<uint64_t>(v)));
  putU32(b, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  append(b);
}

void packet::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(dataSize + bytes.size()) + dataSize, bytes.data(), bytes.size());
  dataSize += static_cast<uint32_t>(bytes.size());
}

namespace {
// The cipher the security key selects, without padding: the codec pads
// replies with zeros itself and requests arrive in whole blocks.
crypto::AES* KeyedCipher(std::string_view key, crypto::AES128& a128, crypto::AES256& a256) {
  // The result points at one of the caller's two objects, so both must outlive its use.
  crypto::AES& aes = key.size() == 32 ? static_cast<crypto::AES&>(a256) : a128;
  return aes.Init(key).ok() ? &aes : nullptr;
}
}  // namespace

void packet::encryptData(std::string_view key) {
  // Drops bytes of an earlier, longer body, which would otherwise be encrypted too.
  data.resize(dataSize);
  // 17 bytes grow to (17 / 16 + 1) * 16 = 32; exact multiples gain no block.
  if (dataSize % 16 != 0) data.resize((dataSize / 16 + 1) * 16, '\0');
  crypto::AES128 a128;
  crypto::AES256 a256;
  crypto::AES* aes = KeyedCipher(key, a128, a256);
  auto ct = aes ? aes->Encrypt(data, false) : lumet::Result<Bytes>(lumet::Status::Error("no cipher"));
  // A cipher failure empties the body, so no plaintext stays in it.
  data = ct.ok() ? std::move(ct.value()) : Bytes();
  dataSize = static_cast<uint32_t>(data.size());
  size = dataSize + kFrameHeaderSize;
}

void packet::decryptData(std::string_view key) {
  data.resize(dataSize);
  // A body that is not whole blocks deciphers as far as its whole blocks go.
  data.resize(dataSize / 16 * 16);
  crypto::AES128 a128;
  crypto::AES256 a256;
  crypto::AES* aes = KeyedCipher(key, a128, a256);
  auto pt = aes ? aes->Decrypt(data, false) : lumet::Result<Bytes>(lumet::Status::Error("no cipher"));
  data = pt.ok() ? std::move(pt.value()) : Bytes();
  dataSize = static_cast<uint32_t>(data.size());
  size = dataSize + kFrameHeaderSize;
}

std::array<char, kFrameHeaderSize> packet::header() const {
  std::array<char, kFrameHeaderSize> h{};
  // Computed afresh, since append does not update the size member.
  const uint32_t total = dataSize + kFrameHeaderSize;
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(total >> (24 - 8 * i));
  code.copy(h.data() + 4, 4);
  return h;
}

Bytes packet::frame() const {
  const auto h = header();
  Bytes out;
  out.reserve(kFrameHeaderSize + dataSize);
  out.append(h.data(), h.size());
  out.append(data, 0, dataSize);
  return out;
}

}  // namespace orvo
