/*
 * Marks a user's TOTP secret as confirmed once the setup password check passes. From then on MSMM
 * refuses to enrol that user again; until then it may replace the secret.
 */
#include "orvoserver/setup_gate.h"
#include "orvoserver/transactions.h"
#include "orvoserver/users.h"

namespace orvo {

namespace {

// SCMM: the client confirms the TOTP secret that MSMM enrolled.
class trSetupCompletOrvoMode : public sessionbase {
 public:
  varText userID, userPW;

  void setVars() override {
    userPW.markSecret();
    request(userID, userPW);
    reply();
  }

  bool process(session& s) override {
    // Tested ahead of the password check, so an empty field does not count as a wrong password.
    if (userID.v.empty() || userPW.v.empty()) {
      s.Error("Invalid request parameters");
      return fail(s, "Invalid request parameters");
    }
    if (auto st = CheckSetupPassword(s, userID.v, userPW.v); !st.ok())
      return fail(s, "{}", st.message());
    s.server().accounts->ConfirmTotpKey(userID.v);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSetupCompletOrvoMode() {
  return std::make_unique<trSetupCompletOrvoMode>();
}

}  // namespace orvo
