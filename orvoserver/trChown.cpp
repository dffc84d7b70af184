/*
 * Maps the client's path to a server path, hands both IDs to setChown and returns its outcome.
 */
#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// CHOW: owner and group; the outcome travels in resultValue.
class trChown : public sessionbase {
 public:
  varText path;
  varInt32 owner, group;
  varInt resultValue;

  void setVars() override {
    request(path, owner, group);
    reply(resultValue);
  }

  bool process(session& s) override {
    // Only the path is checked. The IDs go on as sent, including -1, which leaves an ID unchanged,
    // and 0, which is root.
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    resultValue.v = static_cast<int16_t>(setChown(*p, owner.v, group.v));
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrChown() { return std::make_unique<trChown>(); }

}  // namespace orvo
