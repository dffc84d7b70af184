/*
 * Converts bytes to hexadecimal text and back, two digits to a byte with the high half first;
 * HexDecode reads digits through Nibble, whose -1 marks a character that is none.
 */
#include "util/hex.h"

namespace util {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

lumet::Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = Nibble(text[i]);
    int lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return lumet::Status::Errorf("invalid hex character {:?} at offset {}", text[at], at);
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  // The loop leaves an odd last character unread. A bad one is reported before the length, so "00
  // " names the blank at offset 2 while "abc" is called odd.
  if (text.size() % 2 != 0) {
    if (Nibble(text.back()) < 0)
      return lumet::Status::Errorf("invalid hex character {:?} at offset {}", text.back(),
                                   text.size() - 1);
    return lumet::Status::Error("odd length hex string");
  }
  return out;
}

}  // namespace util
