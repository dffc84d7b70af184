// The seam between the file transactions and at-rest encryption.
//
// Path-based transactions ask for an encryptor per request; handles keep the
// one their open got. The encryptor is the server's one file cipher: its
// operations keep no state between calls, so every request may use it at
// once, and it carries the key read once at start-up. Without an encryptor
// (encryption off, or a method other than "AES256") every caller takes its
// plain-file path and no file changes form. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/aes.h"
#include "lumet/globalprops/globalprops.h"
#include "orvoserver/config.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// The encryptor, or none when server-side encryption is off or its method
// is not "AES256".
std::shared_ptr<const crypto::CryptoFile> newEndecFile(Server& server);

// Whether files are wanted encrypted: an encryptor exists and the global
// property file_encryption is on.
bool encryptionWanted(Server& server, const crypto::CryptoFile* endec);

// (encryption wanted, file encrypted) for a server path, a final link
// followed: (false, false) without an encryptor or when the file cannot be
// opened (logged). Wanted is the global property file_encryption.
std::pair<bool, bool> fileEncryptionCheck(Server& server, const ServerFile& file,
                                          const crypto::CryptoFile* endec);

// The plaintext size an encrypted file's header stores, a final link
// followed; none for a plain file, for what cannot be read, and without an
// encryptor.
std::optional<int64_t> encryptedSize(const ServerFile& file, const crypto::CryptoFile* endec);

// The file key from the hexadecimal text of file_encryption_key: the bytes
// before the first character that is not a hexadecimal pair, so that a
// damaged text still gives the key the files were written with.
crypto::Bytes fileEncryptionKey(std::string_view hex);

// The file cipher of these settings: an encryptor keyed by
// file_encryption_key when use_serverside_encryption is on and
// encrypt_method is exactly "AES256", otherwise none. keyMissing tells
// whether the stored key gave no bytes at all.
struct FileCipher {
  std::shared_ptr<const crypto::CryptoFile> cipher;
  bool keyMissing = false;
};
FileCipher makeFileCipher(const Config& cfg, const lumet::globalprops::Props& props);

}  // namespace orvo
