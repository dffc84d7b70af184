// What the length changes by path (S103, TRCT) share: the storage figure's
// share of a change, and the cut or extension itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "lumet/status.h"
#include "orvoserver/server.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// The change in stored bytes when a file with this status gets a new length.
// Growth counts in full: the file may come to hold all of it (an encrypted
// file does at once). A cut counts what it can free at most: the bytes cut
// off, but never more than the blocks the file occupies, so that cutting a
// sparse file gives back no more space than it took.
int64_t LengthDelta(const struct stat& st, int64_t length);

// Cuts or extends the open file to `length`; the part past the old end reads
// back as zero bytes. A file stored encrypted (server-side encryption on, an
// encryptor given, a valid header) is cut through the encrypted format, so
// its stored plaintext size follows; any other file is cut plainly. The
// error is the system's text, or the encrypted format's.
lumet::Status SetLength(Server& server, int fd, const crypto::CryptoFile* endec, int64_t length);

}  // namespace orvo
