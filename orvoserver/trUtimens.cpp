/*
 * Sets a file's access and modify times after mapping the client's path to a server path.
 */
#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// UTIM: times with nanoseconds; the outcome travels in resultValue.
class trUtimens : public sessionbase {
 public:
  varText path;
  varInt32 lastAccessSec, lastAccessNsec, lastModifySec, lastModifyNsec;
  varInt resultValue;

  void setVars() override {
    request(path, lastAccessSec, lastAccessNsec, lastModifySec, lastModifyNsec);
    reply(resultValue);
  }

  bool process(session& s) override {
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    // The reply is a success whatever setUtimens returns, so the client must read resultValue to
    // learn the outcome. The value is narrowed to 16 bits.
    resultValue.v = static_cast<int16_t>(
        setUtimens(*p, lastAccessSec.v, lastAccessNsec.v, lastModifySec.v, lastModifyNsec.v));
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrUtimens() { return std::make_unique<trUtimens>(); }

}  // namespace orvo
