#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// ACCS: the access test of the server's own account; -1 for a missing
// entry.
class trAccess : public sessionbase {
 public:
  varText path;
  varInt mode;
  varInt resultValue;

  void setVars() override {
    request(path, mode);
    reply(resultValue);
  }

  bool process(session& s) override {
    if (!s.logined) return fail(s, "Login first");
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    resultValue.v = EntryExists(*p) ? static_cast<int16_t>(setAccess(*p, mode.v)) : -1;
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrAccess() { return std::make_unique<trAccess>(); }

}  // namespace orvo
