/*
 * Converts byte strings to and from base64 and hex, and adds or removes block padding. The
 * string_view overloads forward to the pointer versions, and base64 decoding uses a table derived
 * from the encoding alphabet, so the two directions cannot drift apart. The text decoders report
 * bad input only through shorter or empty output, while padding removal returns a status.
 */
#include "cmvpcrypto/utils.h"

#include <array>

namespace cmvp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each base64 character, -1 for characters outside the alphabet.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
// Built at compile time, so it needs no start-up order or locking.
constexpr auto kDecode = MakeDecodeTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(const unsigned char* bytes, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // "foo" is 0x666f6f, which splits into the 6-bit values 25, 38, 61 and 47, giving "Zm9v".
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = length - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" becomes 0x660000, values 25 and 32, then two pad
    // signs, "Zg==".
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int have = 0;
  for (char c : text) {
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // Two characters carry 12 bits, of which the top 8 are the byte: "YW" gives 0x616, and shifting
  // by 4 leaves 0x61, "a". Three carry 18 bits and give two bytes. One carries only 6 bits, so it
  // is dropped.
  if (have == 2) {
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (have == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

std::string hexStr(const unsigned char* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string hexStr(std::string_view bytes) {
  return hexStr(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string hexstr_to_char(std::string_view text) {
  if (text.size() % 2 != 0) return {};
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    // One bad digit discards the bytes already decoded, so the result is never partial.
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string pksc5_encode(std::string_view data, size_t blockSize) {
  // n runs from 1 to blockSize. blockSize must not be 0, because of the modulo, nor above 255,
  // because n is stored in one byte.
  size_t n = blockSize - data.size() % blockSize;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

lumet::Result<std::string> pksc5_decode(std::string_view data, size_t blockSize) {
  if (data.empty()) return lumet::Status::Error("no padding to remove");
  // Without the unsigned cast, a byte above 127 could turn into a huge size_t.
  size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > blockSize || n > data.size())
    return lumet::Status::Errorf("bad pad count {}", n);
  return std::string(data.substr(0, data.size() - n));
}

}  // namespace cmvp
