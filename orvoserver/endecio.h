// Encrypted-file steps of the open, read and write transactions: switching a
// file between plain and encrypted form, and reading and writing through an
// encryptor.
//
// The transactions call these only when they hold an encryptor, which
// newEndecFile does not make yet. The steps on an open descriptor work
// through the encrypted file format; the switch of a file's form still
// answers false, so until it is built the plain-file paths carry all
// traffic. An encryptor keeps no state between calls: safe from any thread.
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

// Gives a new, empty file the encrypted-file header with this plaintext size.
// A file that already has a header keeps it; a plain file with content is
// refused ("not empty file").
lumet::Status writeEncryptedHeader(int fd, crypto::CryptoFile* endec, int64_t size);
// The plaintext size the header stores (the size on disk when the header is
// not valid).
int64_t readEncryptedHeader(int fd, crypto::CryptoFile* endec);
// Plaintext bytes at a plaintext offset; the error "EOF" past the end.
lumet::Result<std::string> readEncrypted(int fd, crypto::CryptoFile* endec, int64_t offset,
                                         int64_t count);
lumet::Status writeEncrypted(int fd, crypto::CryptoFile* endec, int64_t offset,
                             std::string_view data);

}  // namespace orvo
