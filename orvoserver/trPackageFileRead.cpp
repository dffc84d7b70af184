/*
 * Serves one chunk of a package per request, without keeping a descriptor between requests. The
 * handle only leads to a path; each call checks that path, opens it again, seeks to the position
 * the client sent and reads once. The client therefore drives the download by advancing the
 * position itself, and an empty successful reply marks the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvoserver/filehandles.h"
#include "orvoserver/packages.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// PF03 (readPackageFile): one read of the package through its handle.
class trPackageFileRead : public sessionbase {
 public:
  varInt64 handle;
  varText sessionID;
  varInt32 posLow, posHigh, bytesToRead;
  varBytes buffer;
  varInt32 bytesRead;

  void setVars() override {
    request(handle, sessionID, posLow, posHigh, bytesToRead);
    reply(buffer, bytesRead);
  }

  bool process(session& s) override {
    if (sessionID.v.empty()) return failErr(s, "session ID is empty");
    auto h = lookupHandle(s, sessionID.v, handle.v);
    // Only a package handle: the handles of ordinary opens carry the access
    // their application was granted, which a package read would bypass.
    if (!h || !h->package) {
      s.Error("readPackageFile The file handle is invalid");
      return failWarn(s, "The file handle is invalid");
    }
    const std::string& path = h->path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      s.Error("file not exists, {}\n", path);
      return failErr(s, "file not exists");
    }
    auto fd = OpenPackageFile(path);
    if (!fd.ok())
      return failErr(s, "Read failed: '{}' can't open again. error: {}", path, fd.message());
    UniqueFd file(*fd);
    // The halves join into one 64-bit offset: low 100 with high 1 is 4294967396. A negative result
    // is left for lseek to refuse with EINVAL.
    const int64_t offset = PositionOf(posLow.v, posHigh.v);
    if (::lseek(file.get(), offset, SEEK_SET) < 0)
      return failErr(s, "Read failed: '{}' can't move a file pointer to given position: {}. "
                        "error: {}",
                     path, offset, std::strerror(errno));
    // Must come before the allocation below, where a count of -1 cast to size_t would ask for an
    // enormous string.
    if (BadReadCount(bytesToRead.v))
      return failErr(s, "Read failed: Requested read the file '{}' {} bytes that something "
                        "wrong. error: {}",
                     path, bytesToRead.v, "");
    std::string bytes(static_cast<size_t>(bytesToRead.v), '\0');
    ssize_t n;
    // Only an interrupted call is repeated. A short read is not topped up, so the client has to go
    // by bytesRead.
    do {
      n = ::read(file.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return failWarn(s, "Read failed: '{}' can't read any bytes more. error: {}", path,
                      std::strerror(errno));
    // Cuts off the zero filling beyond what was read; at or past the end n is 0 and the reply is
    // an empty success.
    bytes.resize(static_cast<size_t>(n));
    buffer.v = std::move(bytes);
    bytesRead.v = static_cast<int32_t>(n);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrPackageFileRead() { return std::make_unique<trPackageFileRead>(); }

}  // namespace orvo
