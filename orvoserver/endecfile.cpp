#include "orvoserver/endecfile.h"

namespace orvo {

std::shared_ptr<crypto::CryptoFile> newEndecFile(Server&) { return nullptr; }

// Without an encryptor nothing is wanted encrypted and nothing is read as
// encrypted; no encryptor exists yet.
std::pair<bool, bool> fileEncryptionCheck(Server&, const std::string&, const crypto::CryptoFile*) {
  return {false, false};
}

}  // namespace orvo
