// The AES path of the reduced cmvpcrypto build (the method set of its
// OpenSSL 1.1 build): one cipher context used directly, and base64 through
// OpenSSL's base64 filter on a single line without line breaks.
//
// As in the full path, a key or IV longer than 16 bytes works with its first
// 16 and a shorter one is refused. A failed final step (a wrong key, bad
// padding) is an error, never the partial output of the update step. Safe
// from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "lumet/status.h"

namespace cmvp::reduced {

std::string base64Encode(std::string_view bytes);
// OpenSSL's reading, stricter than utils': a text with a line break or a
// space in it, or missing its "=" padding, decodes to nothing.
std::string base64Decode(std::string_view text);

lumet::Result<std::string> AESEnc(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64);
lumet::Result<std::string> AESDec(const std::string& keyB64, const std::string& ivB64, const std::string& dataB64);

}  // namespace cmvp::reduced
