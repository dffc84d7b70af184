/*
 * Lets a logged-in user replace the password of their own account, and passes the account store's
 * refusal text back as the reply.
 */
#include "orvoserver/transactions.h"
#include "orvoserver/users.h"

namespace orvo {

namespace {

// USCP: the logged-in user changes their own password.
class trUserChangePassword : public sessionbase {
 public:
  varText userID, password;

  void setVars() override {
    // Has to precede the reading of the request, which writes the fields to the trace log.
    password.markSecret();
    request(userID, password);
    reply();
  }

  bool process(session& s) override {
    if (!s.logined) return fail(s, "login first");
    if (userID.v != s.userID) return fail(s, "user ID mismatch");
    if (auto st = s.server().accounts->ChangeUserPassword(userID.v, password.v); !st.ok()) {
      s.Warn("{}", st.message());
      return fail(s, "{}", st.message());
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrUserChangePassword() { return std::make_unique<trUserChangePassword>(); }

}  // namespace orvo
