// Encrypted-file steps of the open, read and write transactions: switching a
// file between plain and encrypted form, and reading and writing through an
// encryptor.
//
// A switch holds the registry's switching mark of the file for its whole
// run; taking the mark is one step with testing it, so at most one switch
// of a file runs at a time, and a caller that finds one running waits for it
// and then looks at the file again (it usually has the wanted form by then).
// The steps on an open descriptor work through the encrypted file format.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lumet/status.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"

namespace crypto {
class CryptoFile;
struct FileForm;
}

namespace orvo {

// The switch of a file's form (endecswitch.h), under the switching mark of
// the entry that holds the content (a final link followed); true when the
// file now has the wanted form. Failures are logged with the texts of the
// switch.
bool encryptFile(Server& server, const ServerFile& file, const crypto::CryptoFile* endec);
bool decryptFile(Server& server, const ServerFile& file, const crypto::CryptoFile* endec);

// Gives a new, empty file the encrypted-file header with this plaintext size.
// A file that already has a header keeps it; a plain file with content is
// refused ("not empty file").
lumet::Status writeEncryptedHeader(int fd, const crypto::CryptoFile* endec, int64_t size);
// Up to count plaintext bytes at a plaintext offset, deciphered in place at
// out (room for count bytes); how many came, the error "EOF" past the end.
// fileSize, when given, gets the plaintext size the header stores.
lumet::Result<size_t> readEncryptedInto(int fd, const crypto::CryptoFile* endec, int64_t offset,
                                        int64_t count, char* out, int64_t* fileSize = nullptr);
// The form of the open file (whether it holds the header, and its plaintext
// size or its size on disk) from one read of its start; plain and empty
// without an encryptor or when the start cannot be read.
crypto::FileForm fileForm(int fd, const crypto::CryptoFile* endec);
// readEncryptedInto with the form fileForm just gave for the same
// descriptor in the same request: the header is not read again.
lumet::Result<size_t> readEncryptedInto(int fd, const crypto::CryptoFile* endec,
                                        const crypto::FileForm& form, int64_t offset,
                                        int64_t count, char* out);
// Writes data at a plaintext offset. With path, the write holds the file's
// lock (lockEncryptedFile) from its read of the header to its last write;
// the blocks the data covers whole are enciphered before it.
lumet::Status writeEncrypted(int fd, const crypto::CryptoFile* endec, int64_t offset,
                             std::string_view data, const std::string* path = nullptr);

// An encrypted write reads, changes and rewrites whole blocks and the size
// in the header: two of them on one file at once would lose each other's
// bytes. Every write of a file's content holds the lock of its server path
// for the write (one of a fixed set of locks chosen by a hash of the path),
// and a switch holds it, after taking the switching mark, until its rename,
// so that no write falls between its copy and the rename. Nothing else is
// waited for while it is held.
std::unique_lock<std::mutex> lockEncryptedFile(const std::string& path);

}  // namespace orvo
