#include <chrono>

#include "orvoserver/transactions.h"
#include "orvoserver/users.h"
#include "totp/totp.h"

namespace orvo {

namespace {

// The pause after a wrong passcode: it slows guessing on one connection
// (the failure count locks the account across connections).
constexpr std::chrono::seconds kWrongPasscodePause{2};

// TA01: the logged-in user proves the second factor with a passcode.
class trTOTPAuthOrvo : public sessionbase {
 public:
  varText totp;
  varBool byApp;
  varText retTotp;

  void setVars() override {
    totp.markSecret();
    request(totp, byApp);
    reply(retTotp);
  }

  bool process(session& s) override {
    if (!s.logined) {
      s.Warn("not logined");
      return fail(s, "login first");
    }
    Accounts& accounts = *s.server().accounts;
    if (accounts.LoginLocked(s.userID, s.clientHost())) {
      s.Warn("login locked, id={}\n", s.userID);
      return fail(s, "login locked");
    }
    auth(s);
    if (!result.isTrue() && !byApp.isTrue()) accounts.LoginFail(s.userID, s.clientHost());
    return true;
  }

 private:
  // The passcode check; neither the passcode nor the secret is logged.
  void auth(session& s) {
    s.Trace("TOTP auth, userID={}", s.userID);
    if (s.userID.empty()) {
      s.Error("userID is empty");
      fail(s, "userID is empty");
      return;
    }
    Server& server = s.server();
    auto r = server.db->QueryCol("select totp_secret_key from user_info where ui_userid = ?",
                                 {s.userID});
    if (!r.ok()) {
      s.Error("fail to get user_info totp_secret_key, {}", r.message());
      fail(s, "fail to get user_info totp_secret_key");
      return;
    }
    if (!r->valid()) {
      s.Error("fail to get user_info totp_secret_key, not found");
      fail(s, "fail to get user_info totp_secret_key, not found");
      return;
    }
    std::string secret = (*r)[0].String();
    if (secret.empty()) {
      s.Info("Can't use this function because the TOTP didn't setup");
      fail(s, "The TOTP didn't set yet");
      return;
    }
    if (totp::Validate(secret, totp.v, server.clock->UnixSeconds())) {
      succeed();
      return;
    }
    s.Info("Invalid a passcode!");
    server.clock->SleepFor(kWrongPasscodePause);
    fail(s, "Invalid a passcode!");
  }
};

}  // namespace

std::unique_ptr<tr> NewTrTOTPAuthOrvo() { return std::make_unique<trTOTPAuthOrvo>(); }

}  // namespace orvo
