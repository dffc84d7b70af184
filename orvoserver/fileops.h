// Helpers the file transactions share: the temporary-file test, the
// same-parent test, placeholder content, and the waits on the registry's
// switching and writing marks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lumet/status.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// The storage gate: whether `delta` more bytes may be stored, and the gate's
// error text when not. It admits everything while the disk monitor has no
// maximum ratio.
std::pair<bool, std::string> isWritable(Server& server, int64_t delta);
// Gives back a delta that isWritable took (a refused or failed change).
void storageTakeBack(Server& server, int64_t delta);

// The logical size of a server path: 0 for a directory (and for anything
// unreadable, which is logged), the status size for a symbolic link, the
// stored plaintext size for an encrypted file when an encryptor is given,
// else the size on disk.
int64_t FileSize(const ServerFile& f, const crypto::CryptoFile* endec);

// The space a removal gives back to the storage gate: the blocks the entry
// holds (a sparse file gives back what it occupies, not its apparent size),
// nothing while another hard link keeps the blocks.
int64_t FreedBytes(const struct stat& st);

// The notice at the start of placeholder content (169 bytes of UTF-8).
extern const std::string kFakeNotice;

// A temporary file: its extension is ".tmp" in any letter case, or its name
// begins with "." or "~", or ends with "~".
bool IsTempFile(const std::string& path);

// Whether both paths name entries of the same directory.
bool compareParentPath(const std::string& a, const std::string& b);

// What a reader without access receives: the notice, then spaces, cut to
// the file's size on disk; fails only when the file's status cannot be read.
lumet::Result<std::string> readFake(const ServerFile& f, int64_t offset, int64_t count);

// The waits do nothing unless server-side encryption is on; they sleep
// until the registry's mark goes (woken by its release, not polling) and
// never give up. takeWritingFile waits for the session's writing mark of the
// path and sets it in one step (an unknown session is logged and takes
// nothing).
void waitForEncryptSwitchingFile(Server& server, const std::string& path);
// Answers whether it had to wait for another writer.
bool takeWritingFile(Server& server, const std::string& sid, const std::string& path);
void resetWritingFile(Server& server, const std::string& sid, const std::string& path);
void releaseEncryptSwitchingFile(Server& server, const std::string& path);

}  // namespace orvo
