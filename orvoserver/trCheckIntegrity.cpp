#include "orvoserver/services.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// S001: runs the integrity check of the server's files; the outcome goes to
// the log only, the reply is always success.
class trCheckIntegrity : public sessionbase {
 public:
  void setVars() override { reply(); }
  bool process(session& s) override {
    runIntegrityCheck(s.server());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrCheckIntegrity() { return std::make_unique<trCheckIntegrity>(); }

}  // namespace orvo
