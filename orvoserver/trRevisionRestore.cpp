#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"
#include "revision/revisions.h"

namespace orvo {

namespace {

// R904: puts a revision copy back in place of its live file, whose current
// content becomes a new copy first. Both paths stay in the device's own
// folders: the copy below the revision root, the live file below the
// service root.
class trRevisionRestore : public sessionbase {
 public:
  varText path;

  void setVars() override {
    request(path);
    reply();
  }

  bool process(session& s) override {
    if (path.v.empty()) return fail(s, kInvalidRequest);
    const auto& cfg = s.server().cfg.server;
    auto copy = ServerPathUnder(cfg.revision_path, path.v, s);
    const std::string liveClient = revision::LiveClientPath(path.v);
    if (!copy.ok() || copy->isFolder() || liveClient.empty()) return fail(s, kInvalidRequest);
    auto live = ServerPath(liveClient, s);
    if (!live.ok() || live->isFolder()) return fail(s, kInvalidRequest);
    auto st = revision::RestoreRevision({cfg.service_path, cfg.revision_path}, *copy, *live);
    if (!st.ok()) {
      if (beneath::LeadsOutside(st)) return fail(s, kInvalidRequest);
      return failErr(s, "{}", st.message());
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrRevisionRestore() { return std::make_unique<trRevisionRestore>(); }

}  // namespace orvo
