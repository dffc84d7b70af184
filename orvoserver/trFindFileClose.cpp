#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// F103: drops a cursor; an unknown handle is no error.
class trFindFileClose : public sessionbase {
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

std::unique_ptr<tr> NewTrFindFileClose() { return std::make_unique<trFindFileClose>(); }

}  // namespace orvo
