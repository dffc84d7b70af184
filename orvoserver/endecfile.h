// The seam between the file transactions and at-rest encryption.
//
// Path-based transactions ask for a fresh encryptor per request; handles keep
// the one their open made. Until the transactions switch files between their
// forms, newEndecFile makes no encryptor, so every caller takes its plain-file
// path; the call sites stay in place so that encryption slots in behind these
// functions. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/aes.h"
#include "lumet/globalprops/globalprops.h"
#include "orvoserver/config.h"
#include "orvoserver/server.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// A new encryptor, or none when server-side encryption is off or its method
// is not "AES256" (and, for now, always none).
std::shared_ptr<crypto::CryptoFile> newEndecFile(Server& server);

// (encryption wanted, file encrypted) for a server path: (false, false)
// without an encryptor.
std::pair<bool, bool> fileEncryptionCheck(Server& server, const std::string& path,
                                          const crypto::CryptoFile* endec);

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
