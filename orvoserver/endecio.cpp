#include "orvoserver/endecio.h"

namespace orvo {

namespace {
const char* const kNoEncryption = "encryption is not available";
}

bool encryptFile(Server&, const std::string&, crypto::CryptoFile*) { return false; }
bool decryptFile(Server&, const std::string&, crypto::CryptoFile*) { return false; }

lumet::Status writeEncryptedHeader(int, crypto::CryptoFile*, int64_t) {
  return lumet::Status::Error(kNoEncryption);
}
int64_t readEncryptedHeader(int, crypto::CryptoFile*) { return 0; }
lumet::Result<std::string> readEncrypted(int, crypto::CryptoFile*, int64_t, int64_t) {
  return lumet::Status::Error(kNoEncryption);
}
lumet::Status writeEncrypted(int, crypto::CryptoFile*, int64_t, std::string_view) {
  return lumet::Status::Error(kNoEncryption);
}

}  // namespace orvo
