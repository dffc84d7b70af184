// What the length changes by path (S103, TRCT) share: opening the file
// under the program's rule, the storage figure's share of a change, and the
// cut or extension itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lumet/status.h"
#include "orvoserver/beneath.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"
#include "orvoserver/session.h"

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

// A file opened for a length change by path, or why it was not.
struct LengthTarget {
  enum class Refusal {
    None,
    NotAllowed,    // the program's rule gives no real access
    LeadsOutside,  // a link put on the way after the mapping leads out
    NoAccess,      // the file cannot be opened for writing
  };
  Refusal refusal = Refusal::None;
  UniqueFd fd;
  std::shared_ptr<const crypto::CryptoFile> endec;
};

// What both length changes do before the change: the program's rule must
// give real access (an add-only program never sees content, so it may not
// cut it either); under a "rwv" rule a revision copy is kept first; then the
// file is opened for writing beneath its device folder, a final link
// followed.
LengthTarget OpenForLengthChange(session& s, const ServerFile& file, const std::string& clientPath,
                                 const std::string& process, const std::string& processHash);

}  // namespace orvo
