// Hexadecimal text of bytes, as the protected files and the Key Manager
// exchange carry them.
//
// Encoding gives lower-case digits. Decoding accepts either case and fails on
// an odd length or a non-hex character. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lumet/status.h"

namespace util {

std::string HexEncode(std::string_view bytes);
lumet::Result<std::string> HexDecode(std::string_view text);

}  // namespace util
