#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// R903: drops an R901 cursor; an unknown handle is no error.
class trRevisionFindClose : public sessionbase {
 public:
  varInt32 handle;

  void setVars() override {
    request(handle);
    reply();
  }

  bool process(session& s) override {
    s.releaseFindInfoHandle(handle.v);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrRevisionFindClose() { return std::make_unique<trRevisionFindClose>(); }

}  // namespace orvo
