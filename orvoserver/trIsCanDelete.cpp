#include "orvoserver/fileinfo.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// I101: whether the entry may be deleted, which here is whether it exists.
class trIsCanDelete : public sessionbase {
 public:
  varText path;
  varBool canDelete;

  void setVars() override {
    request(path);
    reply(canDelete);
  }

  bool process(session& s) override {
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    waitForEncryptSwitchingFile(s.server(), p->path);
    canDelete.set(EntryExists(*p));
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrIsCanDelete() { return std::make_unique<trIsCanDelete>(); }

}  // namespace orvo
