// Encodings shared by the JNI crypto libraries: base64, hex and PKCS#5
// padding over byte strings.
//
// base64 is the standard RFC 4648 alphabet with "=" padding and no line
// breaks. Decoding is lenient on purpose: it reads from the start while the
// characters belong to the alphabet and stops at the first "=" or any other
// character, ignoring the rest; a single leftover character gives nothing.
// Callers (the Java side) rely on this, e.g. a value followed by a line break.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lumet/status.h"

namespace cmvp {

std::string base64_encode(const unsigned char* bytes, size_t length);
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hexStr(const unsigned char* bytes, size_t length);
std::string hexStr(std::string_view bytes);
// Pairs of hex digits (either case) back to bytes; a text of odd length or
// with a character that is not a hex digit gives nothing.
std::string hexstr_to_char(std::string_view text);

// Appends n bytes of value n, n = blockSize - (length mod blockSize): a whole
// block when the length is already a multiple.
std::string pksc5_encode(std::string_view data, size_t blockSize);
// Removes as many bytes as the last byte says. A last byte of 0, above the
// block size or above the data's length is not a pad count and is refused.
lumet::Result<std::string> pksc5_decode(std::string_view data, size_t blockSize);

}  // namespace cmvp
