// Setup mode over real sockets: enrolment (MSMM), its confirmation (SCMM),
// the password checks they make before any session, and the protection
// switch (MSSC, MSSM).
#include <ctime>
#include <fstream>

#include "client/setup.h"
#include "orvoserver/setup_testing.h"
#include "totp/totp.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Adds helpers that put the user alice into a known state and send MSMM for her. Dates are
// computed from the fake clock, so password ages do not depend on the day the tests run.
class SetupMode : public testing::SetupServer {
 protected:
  // The server's local time, `days` before the fake clock, as the database
  // stores it.
  std::string DaysAgo(int days) {
    std::time_t t = static_cast<std::time_t>(f.clock.UnixSeconds() - int64_t{days} * 86400);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  // A negative age leaves the date NULL. Clearing ui_ancestor together with the secret also drops
  // the confirmation and the failure count, so MSMM may enrol alice again.
  void ResetAlice(const std::string& initial, int changedDaysAgo) {
    lumet::xsql::Value date;
    if (changedDaysAgo >= 0) date = DaysAgo(changedDaysAgo);
    ASSERT_TRUE(db().Exec("update user_info set pwd_inital_yn = ?, pwd_changed_date = ?, "
                          "totp_secret_key = null, ui_ancestor = null, ui_totp_regdate = null "
                          "where ui_userid = 'alice'",
                          {initial, date})
                    .ok());
  }
  lumet::Result<client::SetupReply> Msmm(client::Client& c, const std::string& pw = "alice-pw",
                                         const std::string& user = "alice") {
    return client::SetupOrvoMode(c, user, pw);
  }
};

// Covers passwordChangeDue through the reply: an initial password is due whatever the date or
// term, otherwise the age decides, and only when the term is positive.
TEST_F(SetupMode, NewPasswordRequired) {
  struct Case {
    const char* name;
    const char* initial;
    int changedDaysAgo;  // -1: no change recorded (NULL)
    int64_t term;
    bool required;
  } cases[] = {
      {"initial Y", "Y", 10, 0, true},
      {"initial y", "y", 1, 90, true},
      {"initial without a change date", "Y", -1, 0, true},
      {"91 days of 90", "N", 91, 90, true},
      {"89 days of 90", "N", 89, 90, false},
      {"term 0", "N", 400, 0, false},
      {"negative term", "N", 400, -5, false},
      {"no change recorded, term set", "N", -1, 90, true},
      {"no change recorded, no term", "N", -1, 0, false},
  };
  auto c = Keyed();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ResetAlice(k.initial, k.changedDaysAgo);
    // The term is changed on the running server, so each case takes effect without a restart.
    f.server.password_change_term_d = k.term;
    auto r = Msmm(*c);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->result) << r->resultText;
    EXPECT_EQ(r->newPwdRequired, k.required);
    EXPECT_TRUE(r->useOTP);
    EXPECT_EQ(r->totpKey.size(), 32u);
    // The reply and the table must hold the same text, or the codes of the user's authenticator
    // would never match.
    EXPECT_EQ(Column("totp_secret_key"), r->totpKey);
    EXPECT_FALSE(State().KeyConfirm);
    EXPECT_NE(Column("ui_totp_regdate"), "");
  }
}

// Follows one account through its states: two enrolments, where the second secret replaces the
// first, failed confirmations, a good one, and then a refused third enrolment.
TEST_F(SetupMode, EnrolmentFromSetupToConfirmation) {
  auto c = Keyed();
  auto first = Msmm(*c);
  auto second = Msmm(*c);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->result && second->result) << first->resultText << second->resultText;
  EXPECT_NE(first->totpKey, second->totpKey);
  EXPECT_EQ(Column("totp_secret_key"), second->totpKey);
  EXPECT_EQ(first->useOTP, true);

  // The picture: 200 x 200, and zbarimg reads the key URI of the stored
  // secret from it.
  const std::string& png = second->qrPng;
  EXPECT_EQ(second->qrPngSize, static_cast<int32_t>(png.size()));
  ASSERT_GT(png.size(), 24u);
  // In a PNG the width starts at byte 16, after the 8-byte signature, the 4-byte chunk length and
  // the 4-byte chunk type; the height follows. Both are big-endian, and 0xc8 is 200. The explicit
  // length 8 keeps the zero bytes in the string.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\xc8\0\0\0\xc8", 8));
  fs::path file = root / "qr.png";
  std::ofstream(file, std::ios::binary) << png;
  // Needs the zbarimg program on the machine. With --raw it prints just the decoded text and a
  // newline, hence the "\n" in the expected value.
  auto z = util::Run({"zbarimg", "--raw", "-q", file.string()});
  ASSERT_TRUE(z.ok() && z->status == 0) << (z.ok() ? z->err : z.message());
  EXPECT_EQ(z->out, "otpauth://totp/Tessaran%20Orvo:alice?algorithm=SHA1&digits=6&"
                    "issuer=Tessaran%20Orvo&period=30&secret=" +
                        Column("totp_secret_key") + "\n");

  auto empty = client::SetupCompleteOrvoMode(*c, "alice", "");
  EXPECT_EQ(empty->ResultText(), "Invalid request parameters");
  auto wrong = client::SetupCompleteOrvoMode(*c, "alice", "guess");
  EXPECT_EQ(wrong->ResultText(), "passwd[***] not match");
  EXPECT_FALSE(State().KeyConfirm);
  // One failure, not two: the empty password was refused before it was checked, so only "guess"
  // counted.
  EXPECT_EQ(State().Fail, 1);
  auto done = client::SetupCompleteOrvoMode(*c, "alice", "alice-pw");
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->Result()) << done->ResultText();
  EXPECT_TRUE(State().KeyConfirm);
  EXPECT_EQ(State().Fail, 1);  // a right password alone resets nothing

  auto third = Msmm(*c);
  EXPECT_FALSE(third->result);
  EXPECT_EQ(third->resultText, "user_info totp_secret_key has been setup already");
  EXPECT_EQ(third->totpKey, "");
  // The refused request must leave the confirmed secret in place, as the user's authenticator
  // already relies on it.
  EXPECT_EQ(Column("totp_secret_key"), second->totpKey);

  // Passwords and secrets stay out of the log; the trace lines mask them.
  const std::string logged = testing::LoggedText();
  // The first secret is looked for as well, although the second one replaced it.
  for (const auto& secret : {std::string("alice-pw"), first->totpKey, second->totpKey})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  EXPECT_NE(logged.find("REQ: BOOL:false,INT:0,INT:0,INT:0,BOOL:true,TEXT:alice,TEXT:****"),
            std::string::npos);
  // The picture appears in the trace by its size alone, since its content would give the secret
  // away.
  EXPECT_NE(logged.find("RES: BOOL:true,TEXT:success,TEXT:****,BYTES:" +
                        std::to_string(png.size())),
            std::string::npos);
  EXPECT_NE(logged.find("REQ: TEXT:alice,TEXT:****"), std::string::npos);
}

// Sends the same two refusals, wrong password and locked account, through MSMM and SCMM and
// expects the same text, failure count and event from both.
TEST_F(SetupMode, PasswordsAreCheckedLikeALogin) {
  struct Case {
    const char* name;
    const char* code;
    const char* password;
    bool locked;
    const char* text;
    int failAfter;
  } cases[] = {
      {"MSMM wrong password", "MSMM", "guess", false, "passwd[***] not match", 1},
      {"MSMM locked", "MSMM", "alice-pw", true, "login locked", 5},
      {"SCMM wrong password", "SCMM", "guess", false, "passwd[***] not match", 1},
      {"SCMM locked", "SCMM", "alice-pw", true, "login locked", 5},
  };
  auto c = Keyed();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    UserInfo start;
    // Five failures with the last one at the current clock time make a locked account; the right
    // password is then refused too.
    if (k.locked) {
      start.Fail = 5;
      start.Last = f.clock.UnixSeconds();
    }
    ASSERT_TRUE(f.accounts->Update("alice", start).ok());
    // Events add up over the cases, so the check below compares the difference: each refusal
    // records one event 056.
    const int before = Events("056");
    std::string text;
    if (std::string(k.code) == "MSMM") {
      auto r = Msmm(*c, k.password);
      ASSERT_TRUE(r.ok());
      text = r->resultText;
      // A refused enrolment must not hand out a key or a picture.
      EXPECT_EQ(r->totpKey, "");
      EXPECT_EQ(r->qrPng, "");
    } else {
      auto r = client::SetupCompleteOrvoMode(*c, "alice", k.password);
      ASSERT_TRUE(r.ok());
      text = r->ResultText();
    }
    EXPECT_EQ(text, k.text);
    // A wrong password raises the count from 0 to 1, while an attempt on a locked account leaves
    // it at 5.
    EXPECT_EQ(State().Fail, k.failAfter);
    EXPECT_EQ(Events("056") - before, 1);
    EXPECT_EQ(Column("totp_secret_key"), "");  // nothing stored
  }
  // Five wrong passwords through MSMM lock the account for L100 as well.
  ASSERT_TRUE(f.accounts->Update("alice", UserInfo{}).ok());
  // The fifth attempt still answers "not match"; the lock shows from the next request on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Msmm(*c, "guess")->resultText, "passwd[***] not match");
  // Five failures record a single 170 event, not one per attempt.
  EXPECT_EQ(Events("170"), 1);
  // Uses a new connection, which shows that the lock belongs to the account and not to the
  // connection.
  EXPECT_EQ(client::Login(*Keyed(), Alice())->resultText, "login locked");
  EXPECT_EQ(Msmm(*c, "guess", "nobody")->resultText, "no such userID, nobody");
}

// Checks that the hash is chosen by both platform and client version. Device type 3 selects the
// ORVO_LINUX rows and type 0 the ORVO_WINDOW rows.
TEST_F(SetupMode, PackageHashByPlatformAndVersion) {
  for (const auto& [type, version, hash] :
       {std::tuple{"ORVO_LINUX", "2.2.0", "linux-220"}, {"ORVO_WINDOW", "2.2.0", "win-220"},
        {"ORVO_WINDOW", "2.1.0", "win-210"}})
    ASSERT_TRUE(db().Exec("insert into smart_upgrade (type, version, package_name, "
                          "process_hash, real_file_path) values (?, ?, 'p', ?, '/p')",
                          {type, version, hash})
                    .ok());
  std::string sid;
  struct Case {
    const char* name;
    // Each case has its own connection, because device type and version belong to the session.
    std::unique_ptr<client::Client> conn;
    const char* hash;
  } cases[] = {
      {"before login: no version", Keyed(), ""},
      {"after login: windows", LoggedIn(), "win-220"},
      {"device type 3", Registered(&sid, 3, "2.2.0"), "linux-220"},
      {"device type 3, no row", Registered(&sid, 3, "2.1.0"), ""},
      {"device type 0", Registered(&sid, 0, "2.1.0"), "win-210"},
  };
  // The secret is never confirmed here, so every case can enrol alice again over the previous one.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Msmm(*k.conn);
    ASSERT_TRUE(r.ok());
    // Enrolment succeeds even in the cases without a hash.
    EXPECT_TRUE(r->result) << r->resultText;
    EXPECT_EQ(r->pkgHash, k.hash);
  }
  // The first line has nothing after "version=", as no login had given the session a version.
  for (const char* line : {"fail to get package hash, pkgType=ORVO_WINDOW version= no rows\n",
                           "fail to get package hash, pkgType=ORVO_LINUX version=2.1.0 no rows\n"})
    EXPECT_TRUE(testing::LogEventually(line)) << line;
}

// Walks through the answers of MSSC in the order it makes its checks; a row with several values
// missing would stop at the first.
TEST_F(SetupMode, ProtectionSwitchCheck) {
  struct Case {
    const char* name;
    const char* key;
    const char* id;
    const char* sw;  // nullptr: not set
    bool result;
    const char* text;
    // The key comes back even when the identifier is missing, because it is read before that
    // check.
    const char* replyKey;
    const char* replyId;
  } cases[] = {
      {"no key", nullptr, "id-1", "on", false, "The TOTP didn't set yet", "", ""},
      {"no id", "KEY1", nullptr, "on", false, "The TOTP didn't set yet", "KEY1", ""},
      {"never set", "KEY1", "id-1", nullptr, false, "need to setup", "KEY1", "id-1"},
      {"off", "KEY1", "id-1", "off", false, "false", "KEY1", "id-1"},
      {"on", "KEY1", "id-1", "on", true, "success", "KEY1", "id-1"},
      {"anything else", "KEY1", "id-1", "yes", true, "success", "KEY1", "id-1"},
  };
  std::string sid;
  auto c = Registered(&sid);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A missing property reads as the empty default.
    props.Set("TOTP_key", k.key ? k.key : "");
    props.Set("TOTP_id", k.id ? k.id : "");
    // The properties object is shared by all cases, so each one sets all three values and inherits
    // nothing from the case before.
    props.Set("protect_switch", k.sw ? k.sw : "");
    auto r = client::SettleSetupCheck(*c);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->result, k.result);
    EXPECT_EQ(r->resultText, k.text);
    EXPECT_EQ(r->totpKey, k.replyKey);
    EXPECT_EQ(r->totpId, k.replyId);
  }
  // The key was sent in most replies above, yet the trace must show it masked.
  EXPECT_EQ(testing::LoggedText().find("KEY1"), std::string::npos);
}

// Settles twice, first without a TOTP key and then with one, and checks both the properties in
// memory and the table behind them.
TEST_F(SetupMode, SettlingStoresTheSwitch) {
  auto stored = [&](const std::string& name) {
    auto r = db().QueryCol("select value from global_props where name = ?", {name});
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  };
  std::string sid;
  auto c = Registered(&sid);
  auto r = client::SettleSetupOrvoMode(*c);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Result()) << r->ResultText();
  EXPECT_TRUE(props.BoolEx("settle_setup_orvo_mode", false));
  // Without a key the switch stays untouched in memory as well as in the table.
  EXPECT_EQ(props.StringEx("protect_switch", "<none>"), "<none>");
  EXPECT_EQ(stored("settle_setup_orvo_mode"), "true");
  EXPECT_EQ(stored("protect_switch"), "<none>");
  EXPECT_TRUE(testing::LogEventually("Settled the setup orvo mode\n"));

  props.Set("TOTP_key", "KEY1");
  props.Set("TOTP_id", "id-1");
  // Key and identifier now exist but the switch is still unset, so the check gets past both and
  // stops at the switch.
  EXPECT_EQ(client::SettleSetupCheck(*c)->resultText, "need to setup");
  // The settled row already exists from the first call, so this also exercises the update branch
  // of the insert.
  ASSERT_TRUE(client::SettleSetupOrvoMode(*c)->Result());
  EXPECT_EQ(props.StringEx("protect_switch", ""), "on");
  EXPECT_EQ(stored("protect_switch"), "on");
  EXPECT_TRUE(client::SettleSetupCheck(*c)->result);
  // A restart reads the settled state back.
  lumet::globalprops::Props reread;
  // A separate Props object loaded from the database sees only what was stored there, not what the
  // running server holds in memory.
  ASSERT_TRUE(reread.Init(db()).ok());
  EXPECT_EQ(reread.StringEx("protect_switch", ""), "on");
  EXPECT_TRUE(reread.BoolEx("settle_setup_orvo_mode", false));

  // MSSC and MSSM need a registered session.
  auto bare = LoggedIn();
  // The call itself fails here, rather than returning a reply whose result is false; a login alone
  // is not enough.
  EXPECT_FALSE(client::SettleSetupCheck(*bare).ok());
}

}  // namespace
}  // namespace orvo
