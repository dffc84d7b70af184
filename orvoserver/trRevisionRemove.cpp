#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"
#include "revision/revisions.h"

namespace orvo {

namespace {

// R905: removes one revision copy, or every copy of a directory whose name
// matches the pattern in the path's last element.
class trRevisionRemove : public sessionbase {
 public:
  varText path;

  void setVars() override {
    request(path);
    reply();
  }

  bool process(session& s) override {
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto target = ServerPathUnder(s.server().cfg.server.revision_path, path.v, s);
    if (!target.ok() || target->isFolder()) return fail(s, kInvalidRequest);
    auto st = revision::RemoveRevisions(*target);
    if (!st.ok()) {
      if (beneath::LeadsOutside(st)) return fail(s, kInvalidRequest);
      return failErr(s, "{}", st.message());
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrRevisionRemove() { return std::make_unique<trRevisionRemove>(); }

}  // namespace orvo
