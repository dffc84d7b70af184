#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "orvoserver/apps.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/fileinfo.h"
#include "orvoserver/lengthchange.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"
#include "revision/revision.h"

namespace orvo {

namespace {

// S103: gives a file a new end by path, cutting it or extending it with zero
// bytes. It passes no storage gate (TRCT is the length change that does).
class trSetEndOfFile : public sessionbase {
 public:
  varText path;
  varInt32 sizeLow, sizeHigh;
  varInt64 ticketID;
  varText orvoProcessHash, orvoProcess;

  void setVars() override {
    request(path, sizeLow, sizeHigh, ticketID, orvoProcessHash, orvoProcess);
    reply();
  }

  bool process(session& s) override {
    Server& server = s.server();
    if (path.v.empty()) return fail(s, kInvalidRequest);
    // Both halves are unsigned; a length beyond what a file offset holds is
    // no request at all.
    const uint64_t wanted = uint64_t{static_cast<uint32_t>(sizeHigh.v)} << 32 |
                            static_cast<uint32_t>(sizeLow.v);
    if (wanted > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(s, kInvalidRequest);
    const int64_t length = static_cast<int64_t>(wanted);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    const ServerFile& file = *p;
    const std::string& sp = file.path;

    // An add-only process never sees content, so it may not cut it either.
    auto [mode, allowed] = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, path.v, "rw");
    if (!allowed || mode == "ao")
      return failWarn(s, "fail to set end of file '{}', not allowed app[{}]", sp, orvoProcess.v);
    auto endec = newEndecFile(server);
    if (mode == "rwv")
      revision::makeRevisionFile({server.cfg.server.service_path, server.cfg.server.revision_path},
                                 sp, endec.get());

    auto fd = beneath::Open(file.folder, file.rel, O_RDWR | O_NOCTTY | O_NONBLOCK, 0,
                            beneath::Follow::Yes);
    if (!fd.ok()) {
      // A link put on the way after the mapping must not lead the cut out.
      if (beneath::LeadsOutside(fd.status())) return fail(s, kInvalidRequest);
      return failWarn(s, "Can't access the file");
    }
    if (auto cut = SetLength(server, fd->get(), endec.get(), length); !cut.ok())
      return failErr(s, "Set end of file '{}', desired size is {} bytes. error: {}", sp, length,
                     cut.errnum() ? OsError("truncate", sp, cut.errnum()) : cut.message());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSetEndOfFile() { return std::make_unique<trSetEndOfFile>(); }

}  // namespace orvo
