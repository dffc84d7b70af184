// TA01 over real sockets: codes from Debian's oathtool at the injected time;
// the pause after a wrong code is observed on the fake clock.
#include "client/setup.h"
#include "orvoserver/setup_testing.h"
#include "totp/totp.h"

namespace orvo {
namespace {

using testing::Oathtool;

// Twenty bytes, none of them zero, so the literal is not cut short when it is converted to a
// string.
const std::string kSecret = totp::Base32Encode("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa"
                                               "\xbb\xcc\xdd\xee\xff\x01\x02\x03\x04\x05");

class TotpAuth : public testing::SetupServer {
 protected:
  // ASSERT_TRUE needs a void function, and its failure leaves only this helper, not the calling
  // test. A null pointer stores SQL NULL while "" stores an empty string; the server refuses both
  // alike.
  void SetSecret(const char* secret) {
    ASSERT_TRUE(db().Exec("update user_info set totp_secret_key = ?, ui_ancestor = null "
                          "where ui_userid = 'alice'",
                          {secret ? lumet::xsql::Value(secret) : lumet::xsql::Value()})
                    .ok());
  }
  int64_t Now() { return f.clock.UnixSeconds(); }
};

TEST_F(TotpAuth, Cases) {
  enum Code { kRight, kPrevious, kNext, kTwoAway, kWrong };
  struct Case {
    const char* name;
    bool login;
    const char* secret;  // nullptr: NULL in the table
    Code code;
    bool byApp;
    bool locked;
    const char* text;
    int counted;  // failures counted
    bool paused;
  } cases[] = {
      {"not logged in", false, kSecret.c_str(), kRight, false, false, "login first", 0, false},
      {"locked", true, kSecret.c_str(), kRight, false, true, "login locked", 0, false},
      {"no secret", true, nullptr, kRight, false, false, "The TOTP didn't set yet", 1, false},
      {"empty secret", true, "", kRight, false, false, "The TOTP didn't set yet", 1, false},
      {"no secret by app", true, "", kRight, true, false, "The TOTP didn't set yet", 0, false},
      {"wrong code", true, kSecret.c_str(), kWrong, false, false, "Invalid a passcode!", 1, true},
      {"two steps away", true, kSecret.c_str(), kTwoAway, false, false, "Invalid a passcode!", 1,
       true},
      {"wrong code by app", true, kSecret.c_str(), kWrong, true, false, "Invalid a passcode!", 0,
       true},
      {"right code", true, kSecret.c_str(), kRight, false, false, "success", 0, false},
      {"previous step", true, kSecret.c_str(), kPrevious, false, false, "success", 0, false},
      {"next step", true, kSecret.c_str(), kNext, false, false, "success", 0, false},
  };
  // Both connections are opened once and serve every row, so each row has to leave the account as
  // it found it.
  for (bool remote : {true, false}) {
    auto loggedIn = LoggedIn(remote);
    auto anonymous = Keyed(remote);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (remote ? " remote" : " local"));
      SetSecret(c.secret);
      client::Client* conn = c.login ? loggedIn.get() : anonymous.get();
      // The lock is planted after the login, as a locked account could not log in. The refusal
      // thus comes from the transaction's own lock check.
      if (c.locked) {
        UserInfo locked;
        locked.Fail = 5;
        locked.Last = Now();
        ASSERT_TRUE(f.accounts->Update("alice", locked).ok());
      }
      // Read anew for each row, because a paused row moves the fake clock on by two seconds. Codes
      // change every 30 seconds: at t = 1000000010 the step is 33333333, t - 30 falls in step
      // 33333332, which is still accepted, and t - 60 in 33333331, which is not.
      const int64_t t = Now();
      std::string code = c.code == kPrevious  ? Oathtool(kSecret, t - 30)
                         : c.code == kNext    ? Oathtool(kSecret, t + 30)
                         : c.code == kTwoAway ? Oathtool(kSecret, t - 60)
                         : c.code == kWrong   ? "000000"
                                              : Oathtool(kSecret, t);
      // The fixed code could be the right one at some moment; the test then stops here instead of
      // reporting a false failure.
      if (c.code == kWrong) {
        ASSERT_NE(code, Oathtool(kSecret, t));
      }
      // Events pile up over the rows, so only the difference is compared.
      const int before = Events("056");
      auto start = f.clock.Now();
      auto r = client::TOTPAuth(*conn, code, c.byApp);
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->ResultText(), c.text);
      EXPECT_EQ(r->Result(), std::string(c.text) == "success");
      EXPECT_EQ(r->Text(), "");  // retTotp
      EXPECT_EQ(f.clock.Now() - start, c.paused ? std::chrono::seconds(2) : std::chrono::seconds(0));
      // A missing secret counts as a failure too, since process counts whatever did not succeed
      // unless byApp is set. The locked row stays at 5 because it returns before the counting.
      EXPECT_EQ(State().Fail, c.locked ? 5 : c.counted);
      EXPECT_EQ(Events("056") - before, c.locked ? 1 : c.counted);  // a locked try raises one
      ASSERT_TRUE(f.accounts->Update("alice", UserInfo{}).ok());
    }
  }
  // The passcode is masked in the request's trace line; the secret is
  // never logged.
  const std::string logged = testing::LoggedText();
  EXPECT_EQ(logged.find(kSecret), std::string::npos);
  EXPECT_NE(logged.find("REQ: TEXT:****,BOOL:"), std::string::npos);
}

TEST_F(TotpAuth, FiveWrongCodesLockTheAccountUnlessByApp) {
  SetSecret(kSecret.c_str());
  auto c = LoggedIn();
  // Five failures would be enough to lock, but with byApp set none is counted.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(client::TOTPAuth(*c, "000000", true)->ResultText(), "Invalid a passcode!");
  EXPECT_EQ(State().Fail, 0);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(client::TOTPAuth(*c, "000000")->ResultText(), "Invalid a passcode!");
    EXPECT_EQ(State().Fail, i);
  }
  EXPECT_EQ(Events("170"), 1);
  // Even the right code is refused now, because the lock is checked before the passcode.
  EXPECT_EQ(client::TOTPAuth(*c, Oathtool(kSecret, Now()))->ResultText(), "login locked");
  // A fresh connection meets the lock as well: it is kept with the account, not with the
  // connection.
  EXPECT_EQ(client::Login(*Keyed(), Alice())->resultText, "login locked");
}

}  // namespace
}  // namespace orvo
