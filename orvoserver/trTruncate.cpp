#include <fcntl.h>
#include <sys/stat.h>

#include "orvoserver/fileinfo.h"
#include "orvoserver/fileops.h"
#include "orvoserver/lengthchange.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// TRCT: gives a file a new length by path after the storage gate, which
// hears of the change in either direction: growth may be refused, and a cut
// to a smaller size may reopen a tripped gate.
class trTruncate : public sessionbase {
 public:
  varText path;
  varInt64 offset;  // the new length
  varText orvoProcessHash, orvoProcess;
  varInt resultValue;

  void setVars() override {
    request(path, offset, orvoProcessHash, orvoProcess);
    reply(resultValue);
  }

  bool process(session& s) override {
    Server& server = s.server();
    resultValue.v = -1;
    if (path.v.empty() || offset.v < 0) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    const ServerFile& file = *p;
    const std::string& sp = file.path;

    auto target = OpenForLengthChange(s, file, path.v, orvoProcess.v, orvoProcessHash.v);
    using Refusal = LengthTarget::Refusal;
    if (target.refusal == Refusal::NotAllowed)
      return failWarn(s, "fail to truncate a file '{}', not allowed app[{}]", sp, orvoProcess.v);
    if (target.refusal == Refusal::LeadsOutside) return fail(s, kInvalidRequest);
    if (target.refusal == Refusal::NoAccess) return failWarn(s, "Can't access the file");
    auto& fd = target.fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failWarn(s, "Can't access the file");

    const int64_t delta = LengthDelta(st, offset.v);
    auto [ok, err] = isWritable(server, delta);
    if (!ok) {
      storageTakeBack(server, delta);
      s.Warn("[trTruncate] rejected to truncate the file {}, {}", sp, err);
      return failWarn(s, "fail to truncate a file '{}', {}", sp, err);
    }
    if (auto cut = SetLength(server, fd.get(), target.endec.get(), offset.v); !cut.ok()) {
      // Nothing changed: the figure goes back to what it was.
      storageTakeBack(server, delta);
      return failErr(s, "Truncated file '{}', desired size is {} bytes. error: {}", sp, offset.v,
                     cut.errnum() ? OsError("truncate", sp, cut.errnum()) : cut.message());
    }
    resultValue.v = 0;
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrTruncate() { return std::make_unique<trTruncate>(); }

}  // namespace orvo
