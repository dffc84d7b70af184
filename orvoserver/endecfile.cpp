#include "orvoserver/endecfile.h"

#include "crypto/cryptofile.h"

namespace orvo {

std::shared_ptr<crypto::CryptoFile> newEndecFile(Server&) { return nullptr; }

// Without an encryptor nothing is wanted encrypted and nothing is read as
// encrypted; no encryptor exists yet.
std::pair<bool, bool> fileEncryptionCheck(Server&, const std::string&, const crypto::CryptoFile*) {
  return {false, false};
}

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

crypto::Bytes fileEncryptionKey(std::string_view hex) {
  crypto::Bytes key;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = Nibble(hex[i]), lo = Nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    key += static_cast<char>(hi << 4 | lo);
  }
  return key;
}

FileCipher makeFileCipher(const Config& cfg, const lumet::globalprops::Props& props) {
  const auto& e = cfg.serverside_encryption;
  if (!e.use_serverside_encryption || e.encrypt_method != "AES256") return {};
  std::string hex = props.StringEx("file_encryption_key", "");
  crypto::Bytes key = fileEncryptionKey(hex);
  FileCipher fc{std::make_shared<const crypto::CryptoFile>(key), key.empty()};
  crypto::ClearKey(key);
  crypto::ClearKey(hex);
  return fc;
}

}  // namespace orvo
