// Encrypted-file steps of the open, read and write transactions: switching a
// file between plain and encrypted form, and reading and writing through an
// encryptor.
//
// The transactions call these only when they hold an encryptor, which
// newEndecFile does not make until the encrypted file format is built in;
// until then every step answers that encryption is not available, and the
// plain-file paths carry all traffic. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumet/status.h"
#include "orvoserver/server.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// The switch of a file's form, holding the registry's switching mark while
// it runs; true when the file now has the wanted form.
bool encryptFile(Server& server, const std::string& path, crypto::CryptoFile* endec);
bool decryptFile(Server& server, const std::string& path, crypto::CryptoFile* endec);

// Writes the encrypted-file header with the given plaintext size at the start
// of an open file ("not empty file" for a plain file with content).
lumet::Status writeEncryptedHeader(int fd, crypto::CryptoFile* endec, int64_t size);
// Reads the header into the encryptor; the plaintext size it stores (the
// size on disk when the header is not valid).
int64_t readEncryptedHeader(int fd, crypto::CryptoFile* endec);
// Plaintext bytes at a plaintext offset; the error "EOF" past the end.
lumet::Result<std::string> readEncrypted(int fd, crypto::CryptoFile* endec, int64_t offset,
                                         int64_t count);
lumet::Status writeEncrypted(int fd, crypto::CryptoFile* endec, int64_t offset,
                             std::string_view data);

}  // namespace orvo
