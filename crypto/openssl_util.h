// Small OpenSSL helpers shared by the product: the last OpenSSL error as
// text, and standard Base64 (with padding).
#pragma once

#include <string>
#include <string_view>

#include "lumet/status.h"

namespace crypto {

// The oldest queued OpenSSL error as text ("unknown error" when none); the
// queue is cleared.
std::string SslError();

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; "illegal base64 data" otherwise.
lumet::Result<std::string> Base64Decode(std::string_view text);

}  // namespace crypto
