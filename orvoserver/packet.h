// Wire frames and the field codec.
//
// A frame is a 4-byte big-endian total size, a 4-character code and a body of
// typed fields laid end to end. `packet` holds one request body and is reused
// for the reply. Reads never fail: a field that does not fit in what is left
// of the body takes its short-body value. A packet belongs to one
// transaction on one connection; nothing here is shared between threads.
//
// `data` only grows: its size is the most the packet ever held and dataSize
// the bytes that count, so a connection that hands the same buffer from
// request to request writes a megabyte body without allocating or clearing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

using Bytes = std::string;

constexpr uint32_t kFrameHeaderSize = 8;
constexpr uint32_t kMaxFrameSize = 1100000;
constexpr size_t kMaxTextBytes = 65535;
// The largest reply: a read of the largest count (kMaxFrameSize bytes of
// data) with room for the reply's other fields.
constexpr uint32_t kMaxReplyFrameSize = kMaxFrameSize + 2 * (2 + kMaxTextBytes) + 64;

struct packet {
  uint32_t size = 0;      // total frame length, header included
  std::string code;       // four characters, echoed in the reply
  uint32_t dataSize = 0;  // valid bytes in data
  Bytes data;
  uint32_t cp = 0;  // read cursor into data

  // Bytes left after the cursor.
  uint32_t remaining() const { return dataSize > cp ? dataSize - cp : 0; }
  // Reads the word-swapped 64-bit form at cp (low half first).
  int64_t peekInt64();
  // Appends the word-swapped 64-bit form.
  void pokeInt64(int64_t v);
  void append(std::string_view bytes);
  // At least n bytes of data, growing it (never shrinking) as needed; the
  // bytes already there stay.
  char* room(size_t n) {
    if (data.size() < n) data.resize(n);
    return data.data();
  }

  // Body encryption with the session's security key: AES-256-ECB for a
  // 32-byte key, otherwise AES-128-ECB under the key cut or padded with '0'
  // to 16 bytes. Replies are zero-padded to whole blocks; request bodies
  // decipher to the same length. Both update dataSize and size.
  void encryptData(std::string_view key);
  void decryptData(std::string_view key);

  // Reset for building the reply; the buffer is kept.
  void resetForReply() {
    cp = 0;
    dataSize = 0;
  }
  // The body that counts.
  std::string_view body() const { return {data.data(), dataSize}; }
  // The frame's first 8 bytes: size and code.
  std::array<char, kFrameHeaderSize> header() const;
  // The reply frame: size, code, body.
  Bytes frame() const;
};

// Big-endian helpers shared by the codec, the listener and the client.
inline void putU16(Bytes& b, uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v);
}
inline void putU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(v >> s);
}
inline uint16_t getU16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] << 8 | u[1]);
}
inline uint32_t getU32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

}  // namespace orvo
