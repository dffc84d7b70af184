/*
 * Changes the length of a file named by path, in parts the caller puts together:
 * OpenForLengthChange checks the rule and opens the file, SetLength cuts or extends it, and
 * LengthDelta works out the change in stored bytes from the status before the change.
 */
#include "orvoserver/lengthchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/cryptofile.h"
#include "orvoserver/apps.h"
#include "orvoserver/endecfile.h"
#include "revision/revision.h"

namespace orvo {

int64_t LengthDelta(const struct stat& st, int64_t length) {
  const int64_t size = st.st_size;
  if (length >= size) return length - size;
  // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
  // bytes, so cutting a sparse 1 GiB file to 0 gives -4096.
  const int64_t occupied = static_cast<int64_t>(st.st_blocks) * 512;
  return -std::min(size - length, occupied);
}

lumet::Status SetLength(Server& server, int fd, const crypto::CryptoFile* endec, int64_t length) {
  if (server.cfg.serverside_encryption.use_serverside_encryption && endec) {
    crypto::CryptoFileHeader header;
    // A file without a readable header falls through and is cut as plain bytes.
    if (header.Read(fd)) return endec->Truncate(fd, length);
  }
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return lumet::Status::Sys(errno, std::strerror(errno));
  }
  return lumet::Status::OK();
}

LengthTarget OpenForLengthChange(session& s, const ServerFile& file, const std::string& clientPath,
                                 const std::string& process, const std::string& processHash) {
  LengthTarget t;
  Server& server = s.server();
  auto [mode, allowed] = orvoCheckProcess(s, process, processHash, clientPath, "rw");
  if (!allowed || mode == "ao") {
    t.refusal = LengthTarget::Refusal::NotAllowed;
    return t;
  }
  t.endec = newEndecFile(server);
  // The copy is made before the open, so it holds the content from before the cut.
  if (mode == "rwv")
    revision::makeRevisionFile({server.cfg.server.service_path, server.cfg.server.revision_path},
                               file.path, t.endec.get());
  auto fd = beneath::Open(file.folder, file.rel, O_RDWR | O_NOCTTY | O_NONBLOCK, 0,
                          beneath::Follow::Yes);
  if (!fd.ok()) {
    t.refusal = beneath::LeadsOutside(fd.status()) ? LengthTarget::Refusal::LeadsOutside
                                                   : LengthTarget::Refusal::NoAccess;
    return t;
  }
  t.fd = std::move(*fd);
  return t;
}

}  // namespace orvo
