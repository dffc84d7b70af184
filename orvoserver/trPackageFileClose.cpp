#include "orvoserver/filehandles.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// PF04 (closePackageFile): forgets a package handle.
class trPackageFileClose : public sessionbase {
 public:
  varInt64 handle;
  varText sessionID;

  void setVars() override {
    request(handle, sessionID);
    reply();
  }

  bool process(session& s) override {
    if (sessionID.v.empty()) return failErr(s, "session ID is empty");
    // Ordinary handles are closed by C201, which also settles their marks.
    auto h = lookupHandle(s, sessionID.v, handle.v);
    if (h && h->package) {
      s.server().hq.hqRemoveFileHandle(sessionID.v, handle.v);
    } else {
      s.Warn("Can't find the file handle");
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrPackageFileClose() { return std::make_unique<trPackageFileClose>(); }

}  // namespace orvo
