// KeySource: deciphers small secrets enciphered with the data-encryption key
// (the TLS key password). The Key Manager client's DEK implements it.
#pragma once

#include <string>
#include <string_view>

#include "lumet/status.h"

namespace orvo {

class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual lumet::Result<std::string> Decrypt(std::string_view cipherBytes) = 0;
};

}  // namespace orvo
