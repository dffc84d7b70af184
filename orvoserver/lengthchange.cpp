#include "orvoserver/lengthchange.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/cryptofile.h"

namespace orvo {

int64_t LengthDelta(const struct stat& st, int64_t length) {
  const int64_t size = st.st_size;
  if (length >= size) return length - size;
  const int64_t occupied = static_cast<int64_t>(st.st_blocks) * 512;
  return -std::min(size - length, occupied);
}

lumet::Status SetLength(Server& server, int fd, const crypto::CryptoFile* endec, int64_t length) {
  if (server.cfg.serverside_encryption.use_serverside_encryption && endec) {
    crypto::CryptoFileHeader header;
    if (header.Read(fd)) return endec->Truncate(fd, length);
  }
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return lumet::Status::Sys(errno, std::strerror(errno));
  }
  return lumet::Status::OK();
}

}  // namespace orvo
