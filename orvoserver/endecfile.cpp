/*
 * Settles from the settings and global properties whether stored files go through a cipher, and
 * reads file headers to tell encrypted files from plain ones. makeFileCipher builds the cipher
 * from the hexadecimal key text, and newEndecFile hands out the one kept in the server. Callers
 * pass that pointer back into the checks, where null gives false or no size without the file being
 * opened.
 */
#include "orvoserver/endecfile.h"

#include <fcntl.h>

#include "crypto/cryptofile.h"
#include "lumet/log.h"

namespace orvo {

std::shared_ptr<const crypto::CryptoFile> newEndecFile(Server& server) {
  const auto& e = server.cfg.serverside_encryption;
  // Tested again on each call, so a changed method stops the cipher being handed out from the next
  // request on.
  if (!e.use_serverside_encryption || e.encrypt_method != "AES256") return nullptr;
  return server.fileCipher;
}

namespace {

// The file for a look at its header; O_NONBLOCK so that a FIFO does not
// hold the request.
lumet::Result<UniqueFd> OpenForHeader(const ServerFile& file) {
  return beneath::Open(file.folder, file.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                       beneath::Follow::Yes);
}

}  // namespace

bool encryptionWanted(Server& server, const crypto::CryptoFile* endec) {
  return endec && server.props->BoolEx("file_encryption", false);
}

std::pair<bool, bool> fileEncryptionCheck(Server& server, const ServerFile& file,
                                          const crypto::CryptoFile* endec) {
  if (!endec) return {false, false};
  auto fd = OpenForHeader(file);
  if (!fd.ok()) {
    lumet::Warn("fail to check encrypted file, {}", fd.message());
    return {false, false};
  }
  crypto::CryptoFileHeader header;
  const bool encrypted = header.Read(fd->get());
  return {encryptionWanted(server, endec), encrypted};
}

std::optional<int64_t> encryptedSize(const ServerFile& file, const crypto::CryptoFile* endec) {
  if (!endec) return std::nullopt;
  auto fd = OpenForHeader(file);
  crypto::CryptoFileHeader header;
  // The order of the test matters: fd->get() is reached only when the open succeeded.
  if (!fd.ok() || !header.Read(fd->get())) return std::nullopt;
  return header.FileSize;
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
  // The bound drops a lone last digit: "4a6" gives the single byte 0x4a, and "4aZ1ff" also ends
  // after 0x4a because Z has no value.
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
  // Both calls come last: key must first build the cipher and be tested for emptiness.
  crypto::ClearKey(key);
  crypto::ClearKey(hex);
  return fc;
}

}  // namespace orvo
