// The seam between the file transactions and at-rest encryption.
//
// Path-based transactions ask for a fresh encryptor per request; handles keep
// the one their open made. Until the encrypted file format is built in, no
// encryptor is ever made, so every caller takes its plain-file path; the call
// sites stay in place so that encryption slots in behind these two functions.
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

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

}  // namespace orvo
