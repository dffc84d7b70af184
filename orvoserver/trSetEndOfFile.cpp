#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "orvoserver/fileinfo.h"
#include "orvoserver/lengthchange.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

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

    auto target = OpenForLengthChange(s, file, path.v, orvoProcess.v, orvoProcessHash.v);
    using Refusal = LengthTarget::Refusal;
    if (target.refusal == Refusal::NotAllowed)
      return failWarn(s, "fail to set end of file '{}', not allowed app[{}]", sp, orvoProcess.v);
    if (target.refusal == Refusal::LeadsOutside) return fail(s, kInvalidRequest);
    if (target.refusal == Refusal::NoAccess) return failWarn(s, "Can't access the file");
    auto& fd = target.fd;
    if (auto cut = SetLength(server, fd.get(), target.endec.get(), length); !cut.ok())
      return failErr(s, "Set end of file '{}', desired size is {} bytes. error: {}", sp, length,
                     cut.errnum() ? OsError("truncate", sp, cut.errnum()) : cut.message());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSetEndOfFile() { return std::make_unique<trSetEndOfFile>(); }

}  // namespace orvo
