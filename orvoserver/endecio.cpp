#include "orvoserver/endecio.h"

#include "crypto/cryptofile.h"

namespace orvo {

namespace {
const char* const kNoEncryption = "encryption is not available";
}

bool encryptFile(Server&, const std::string&, crypto::CryptoFile*) { return false; }
bool decryptFile(Server&, const std::string&, crypto::CryptoFile*) { return false; }

lumet::Status writeEncryptedHeader(int fd, crypto::CryptoFile* endec, int64_t size) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  crypto::CryptoFileHeader header;
  // An open that may create also reaches files that exist: an encrypted one
  // keeps its header and size.
  if (header.Read(fd)) return lumet::Status::OK();
  return header.Write(fd, size);
}

int64_t readEncryptedHeader(int fd, crypto::CryptoFile* endec) {
  return endec ? endec->FileSize(fd) : 0;
}

lumet::Result<std::string> readEncrypted(int fd, crypto::CryptoFile* endec, int64_t offset,
                                         int64_t count) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  return endec->Read(fd, offset, count);
}

lumet::Status writeEncrypted(int fd, crypto::CryptoFile* endec, int64_t offset,
                             std::string_view data) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  auto moved = endec->Write(fd, offset, data);
  return moved.ok() ? lumet::Status::OK() : moved.status();
}

}  // namespace orvo
