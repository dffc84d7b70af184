#include "orvoserver/filehandles.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// C201: forgets a handle; never fails.
class trClose : public sessionbase {
 public:
  varInt64 handle;
  varInt32 readAmountLow, readAmountHigh, writeAmountLow, writeAmountHigh;
  varText sessionID;
  varInt apiType;
  varText clientMountedLetter;

  void setVars() override {
    request(handle, readAmountLow, readAmountHigh, writeAmountLow, writeAmountHigh, sessionID,
            apiType, clientMountedLetter);
    reply();
  }

  bool process(session& s) override {
    GroupRegistry& hq = s.server().hq;
    auto h = lookupHandle(s, sessionID.v, handle.v);
    // A package handle closes here as well; an ordinary one only on a
    // connection of the device it was opened on.
    if (h && !h->package && !onThisDevice(s, *h)) h.reset();
    if (!h) {
      s.Warn("User [{}] Can't find the file handle", s.server().getUserName(s.userID));
      return succeed();
    }
    if (h->isWritten) s.Info("End of filewrite {}", h->path);
    auto created = hq.hqGetCreatedFile(sessionID.v, h->path);
    if (created && created->removeWhenClose) {
      s.Info("The file '{}' has been removed from the created files", h->path);
      hq.hqUnregisterCreatedFile(sessionID.v, h->path);
    }
    hq.hqRemoveFileHandle(sessionID.v, handle.v);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrClose() { return std::make_unique<trClose>(); }

}  // namespace orvo
