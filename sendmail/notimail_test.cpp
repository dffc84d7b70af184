/*
 * Runs the notification mail against a test database and, for the sending tests, a local SMTP
 * server. NotimailTest gives each test a database, a temporary directory and helpers that write
 * global_props; SendNotimailTest adds the server and options that point to it. Tests start from
 * the full set of settings in kComplete and change single properties, so each failure has one
 * cause. The log is shared by the whole process and is set up once, on first use.
 */
#include "sendmail/notimail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "crypto/aes.h"
#include "lumet/log.h"
#include "sendmail/testing/smtp_server.h"
#include "testsupport/files.h"
#include "testsupport/secrets.h"
#include "testsupport/test_database.h"

namespace sendmail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SmtpServer;

// Key and IV are 16 bytes each, the key and block size of AES-128. TestDecrypt and EncryptHex must
// use the same pair, or the stored password would not decipher.
constexpr const char* kKey = "mail-test-dek-16";
constexpr const char* kIV = "0123456789abcdef";

// Stands in for the DEK.
lumet::Result<std::string> TestDecrypt(std::string_view c) {
  crypto::AES128 aes;
  if (auto st = aes.Init(kKey, kIV); !st.ok()) return st;
  return aes.Decrypt(c, true);
}

// Gives the form ReadPassword expects in smtp_account_pw_enc: the cipher bytes as two hex digits
// each. It is also called while kComplete is initialised, before main runs, so it may depend only
// on constants such as kKey.
std::string EncryptHex(const std::string& clear) {
  crypto::AES128 aes;
  EXPECT_TRUE(aes.Init(kKey, kIV).ok());
  auto cipher = aes.Encrypt(clear, true);
  EXPECT_TRUE(cipher.ok());
  std::string hex;
  // The unsigned type matters: a byte such as 0xff must print as "ff", not as a negative number.
  // After a failed encryption value_or gives an empty text, so the loop does nothing.
  for (unsigned char ch : cipher.value_or("")) hex += fmt::format("{:02x}", ch);
  return hex;
}

fs::path LogDir() {
  // A function-local static runs its initialiser once, so the log is opened a single time however
  // many tests call this. The process id in the name keeps parallel runs apart, and old content is
  // removed before the log is opened there.
  static fs::path dir = [] {
    fs::path d = testsupport::ScanLogDir(
        (fs::temp_directory_path() / ("sendmail_test_log_" + std::to_string(getpid()))).string());
    fs::remove_all(d);
    lumet::InitLog(d.string(), 7, 0, true);
    return d;
  }();
  return dir;
}

// Flushes first, so that lines still buffered are in the files when they are read.
std::string Logged() {
  LogDir();
  lumet::FlushLog();
  return testsupport::ReadTree(LogDir());
}

class NotimailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the log before the test can write to it.
    LogDir();
    testsupport::NoteSecret("secret", "smtp-password");
    auto t = testsupport::TestDatabase::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tdb is not used when there
    // is no database.
    ASSERT_TRUE(t.ok()) << t.message();
    tdb = std::move(*t);
    tmp = fs::temp_directory_path() / ("notimail_" + std::to_string(getpid()));
    fs::create_directories(tmp);
  }
  void TearDown() override { fs::remove_all(tmp); }

  lumet::xsql::DB& db() { return tdb->db(); }
  // Inserts or overwrites, so a test can change a property that SetAll has already written.
  void Set(const std::string& name, const std::string& value) {
    auto r = db().Exec(
        "INSERT INTO global_props (`name`, `value`) VALUES (?, ?)"
        " ON DUPLICATE KEY UPDATE `value` = VALUES(`value`)",
        {name, value});
    ASSERT_TRUE(r.ok()) << r.message();
  }
  // Deleting a name that has no row succeeds too, so callers need not know whether it was set.
  void Unset(const std::string& name) {
    ASSERT_TRUE(db().Exec("DELETE FROM global_props WHERE `name` = ?", {name}).ok());
  }
  void SetAll(const std::map<std::string, std::string>& props) {
    for (const auto& [k, v] : props) Set(k, v);
  }
  // The temporary stream is closed at the end of its statement, so the file is complete before the
  // path is returned. A second call in the same test overwrites the first file.
  std::string Template(const std::string& text) {
    auto p = (tmp / "template.html").string();
    std::ofstream(p) << text;
    return p;
  }

  std::unique_ptr<testsupport::TestDatabase> tdb;
  fs::path tmp;
};

// A valid value for each setting ReadMailSettings reads, with the password only in its enciphered
// form. The port differs from the default 587, so a test can tell a port that was read from one
// that was defaulted.
const std::map<std::string, std::string> kComplete = {
    {"smtp_server_host", "mail.example.com"},
    {"smtp_server_port", "2525"},
    {"smtp_account", "mailer"},
    {"smtp_account_pw_enc", EncryptHex("secret")},
    {"smtp_sender_mail", "orvo@example.com"},
    {"smtp_sender_name", "ORVO"},
    {"smtp_receivers", R"(["a@example.com","b@example.com"])"},
};

TEST_F(NotimailTest, Settings) {
  SetAll(kComplete);
  MailSettings s;
  // The fallback host differs from the stored one, which shows that a stored host takes
  // precedence.
  auto st = ReadMailSettings(db(), TestDecrypt, "fallback.example.net", s);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(s.host, "mail.example.com");
  EXPECT_EQ(s.port, 2525);
  EXPECT_EQ(s.account, "mailer");
  EXPECT_EQ(s.password, "secret");
  EXPECT_EQ(s.sender, "orvo@example.com");
  EXPECT_EQ(s.senderName, "ORVO");
  EXPECT_EQ(s.receivers, (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

// Each case changes kComplete in one place and names the resulting error. A trailing "*" means
// that only the start is compared, because the rest is the cause reported by a lower layer or the
// offending value.
TEST_F(NotimailTest, SettingsDefaultsAndErrors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;  // over kComplete
    std::vector<std::string> unset;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"no host: the configured default", {}, {"smtp_server_host"}, ""},
      {"empty host: the configured default", {{"smtp_server_host", ""}}, {}, ""},
      {"no port: 587", {}, {"smtp_server_port"}, ""},
      {"port not a number", {{"smtp_server_port", "smtp"}},
       {},
       "fail to get smtp server port, invalid port \"smtp\""},
      {"port out of range", {{"smtp_server_port", "70000"}},
       {},
       "fail to get smtp server port, invalid port \"70000\""},
      {"no account", {}, {"smtp_account"}, "fail to get auth email info, not found"},
      {"empty enciphered password", {{"smtp_account_pw_enc", ""}},
       {},
       "fail to get auth password info, pwd is empty"},
      {"enciphered password not hex", {{"smtp_account_pw_enc", "xyz"}},
       {},
       "fail to decode hex aacount pwd, *"},
      {"enciphered password under another key", {{"smtp_account_pw_enc", "00112233445566778899aabbccddeeff"}},
       {},
       "fail to decrypt account pwd, *"},
      {"no password at all", {}, {"smtp_account_pw_enc"}, "fail to get auth password info, not found"},
      {"no sender", {}, {"smtp_sender_mail"}, "fail to get sender email info, not found"},
      {"no sender name", {}, {"smtp_sender_name"}, ""},
      {"no receivers", {}, {"smtp_receivers"}, "fail to get receivers email info, not found"},
      {"receivers not JSON", {{"smtp_receivers", "a@example.com"}},
       {},
       "fail to parse receivers email info, *"},
      {"receivers not a list", {{"smtp_receivers", R"({"to":"a@example.com"})"}},
       {},
       "fail to parse receivers email info, *"},
      {"receivers not texts", {{"smtp_receivers", "[1]"}},
       {},
       "fail to parse receivers email info, *"},
      {"no receivers in the list", {{"smtp_receivers", "[]"}}, {}, "receivers email info is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all settings before the case's own changes. This is enough because no case sets a
    // name outside kComplete, so nothing is left over from the case before.
    SetAll(kComplete);
    SetAll(c.set);
    for (const auto& n : c.unset) Unset(n);
    MailSettings s;
    auto st = ReadMailSettings(db(), TestDecrypt, "fallback.example.net", s);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
    } else if (c.error.ends_with("*")) {
      ASSERT_FALSE(st.ok());
      // Drops the "*" before comparing the start.
      EXPECT_TRUE(st.message().starts_with(c.error.substr(0, c.error.size() - 1))) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error);
    }
    std::string name = c.name;
    // Picks out the two host cases by the end of their names; renaming a case would silently drop
    // its check.
    if (name.ends_with("default")) {
      EXPECT_EQ(s.host, "fallback.example.net");
    }
    if (name == "no port: 587") {
      EXPECT_EQ(s.port, 587);
    }
    if (name == "no sender name") {
      EXPECT_EQ(s.senderName, "");
    }
  }
}

TEST_F(NotimailTest, PlainPasswordIsReadWithAWarning) {
  SetAll(kComplete);
  // The enciphered password must go, since the clear one is read only in its absence.
  Unset("smtp_account_pw_enc");
  testsupport::NoteSecret("plain-secret", "smtp-password");
  Set("smtp_account_pw", "plain-secret");
  MailSettings s;
  ASSERT_TRUE(ReadMailSettings(db(), TestDecrypt, "x", s).ok());
  EXPECT_EQ(s.password, "plain-secret");
  std::string log = Logged();
  EXPECT_NE(log.find("WARN:"), std::string::npos);
  EXPECT_NE(log.find("smtp_account_pw keeps the mail password in clear"), std::string::npos);
  // The warning names the property but must not reveal its value.
  EXPECT_EQ(log.find("plain-secret"), std::string::npos);
}

TEST_F(NotimailTest, MailEnabledOnlyByOne) {
  // A null pointer stands for no row at all, as distinct from an empty value.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"true", false}, {" 1", false}, {"1", true}};
  for (const auto& [value, want] : cases) {
    // Removes the row of the previous case, which the null case would otherwise still see.
    Unset("mail_event_056");
    if (value) Set("mail_event_056", value);
    auto r = MailEnabled(db(), "056");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, want) << (value ? value : "(no row)");
  }
}

TEST(NotimailReadErrors, AreWrapped) {
  // Without the schema there is no global_props table, so the queries themselves fail. This tests
  // read errors, which must be reported and not taken for an absent property. ReadMailSettings
  // reports the host because it reads that first.
  auto t = testsupport::TestDatabase::Create({.withSchema = false});
  ASSERT_TRUE(t.ok()) << t.message();
  auto r = MailEnabled((*t)->db(), "056");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("fail to get mail_event_056 info, ")) << r.message();
  MailSettings s;
  auto st = ReadMailSettings((*t)->db(), TestDecrypt, "x", s);
  EXPECT_TRUE(st.message().starts_with("fail to get smtp server, ")) << st.message();
}

class SendNotimailTest : public NotimailTest {
 protected:
  // The base SetUp must run first: Reset writes to its database and puts the template into its
  // directory.
  void SetUp() override {
    NotimailTest::SetUp();
    auto s = SmtpServer::Start({});
    ASSERT_TRUE(s.ok()) << s.message();
    srv = std::move(*s);
    Reset();
  }
  // Settings that reach the test server.
  void Reset() {
    // The host and port of kComplete are replaced after SetAll, which would otherwise overwrite
    // them again.
    SetAll(kComplete);
    Set("smtp_server_host", "localhost");
    Set("smtp_server_port", std::to_string(srv->port()));
    // The message marker appears twice, so replacing only the first one would be noticed.
    opts.templatePath = Template("<h1>###NOTI_TITLE###</h1><p>###NOTI_MSG###</p>###NOTI_MSG###");
    opts.caFile = srv->caFile();
  }
  lumet::Result<NotimailOutcome> Send(const std::string& code, const json& detail) {
    return SendNotimail(db(), TestDecrypt, opts, code, detail);
  }

  std::unique_ptr<SmtpServer> srv;
  NotimailOptions opts;
};

// Follows one event from the detail to the delivered mail. ID_B "u<1>" must arrive as
// "u&lt;1&gt;", and the apostrophe of the message text itself as "&#39;", which shows that
// escaping covers the filled message as a whole.
TEST_F(SendNotimailTest, EnabledEventIsMailed) {
  Set("mail_event_165", "1");
  auto r = Send("165", {{"ID_B", "u<1>"}, {"TIME_A", 300}});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->server, "localhost:" + std::to_string(srv->port()));
  EXPECT_EQ(r->from, "orvo@example.com");
  EXPECT_EQ(r->to, (std::vector<std::string>{"a@example.com", "b@example.com"}));

  auto mails = srv->Messages();
  ASSERT_EQ(mails.size(), 1u);
  std::string msg =
      "u&lt;1&gt;&#39;s account has been unlocked because the account lock holding time 300 "
      "has elapsed";
  EXPECT_EQ(mails[0].body, "<h1>Account Unlock (Timeout)</h1><p>" + msg + "</p>" + msg);
  EXPECT_EQ(mails[0].headers["From"], "\"ORVO\" <orvo@example.com>");
  EXPECT_EQ(mails[0].rcptTos, (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

// One case for each stage of SendNotimail after the enabled check: text lookup, filling, settings,
// template and SMTP. Only the settings and SMTP errors get a prefix of their own.
TEST_F(SendNotimailTest, Failures) {
  struct Case {
    const char* name;
    std::string code;
    json detail;
    std::function<void()> setup;
    std::string error;  // the whole text, or its start when it ends with "*"
  };
  // The first case carries EVENT_CODE "165" in its detail, yet fails for "153": the text is chosen
  // by the code argument alone.
  const Case cases[] = {
      {"code without mail text", "153", {{"EVENT_CODE", "165"}}, nullptr,
       "unknown event code, 153"},
      {"value of an unsupported type", "054", {{"ID", "u1"}, {"DEVICE_ID", true}}, nullptr,
       "not supported type, bool:true"},
      {"settings", "054", {{"ID", "u1"}}, [this] { Unset("smtp_account"); },
       "fail to send noti mail, fail to get auth email info, not found"},
      {"template missing", "054", {{"ID", "u1"}},
       [this] { opts.templatePath = (tmp / "missing.html").string(); },
       "open " + (tmp / "missing.html").string() + ": no such file or directory"},
      {"SMTP refuses", "054", {{"ID", "u1"}},
       [this] { Set("smtp_account_pw_enc", EncryptHex("wrong")); }, "fail to send mail, smtp: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, such as the deleted account, the missing template path or the
    // wrong password. The case's own setup has to run after it to take effect.
    Reset();
    Set("mail_event_" + c.code, "1");
    if (c.setup) c.setup();
    auto r = Send(c.code, c.detail);
    ASSERT_FALSE(r.ok());
    if (c.error.ends_with("*"))
      EXPECT_TRUE(r.message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.message();
    else
      EXPECT_EQ(r.message(), c.error);
    // The server lives through all cases, so a mail delivered by any earlier case would show up
    // here too.
    EXPECT_TRUE(srv->Messages().empty());
  }
}

TEST_F(SendNotimailTest, DisabledEventSendsNothing) {
  Set("mail_event_054", "0");
  auto r = Send("054", {{"ID", "u1"}});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->sent);
  // No login attempt was seen either, so the call ended before authentication and not merely
  // before delivery.
  EXPECT_TRUE(srv->AuthAttempts().empty());
  EXPECT_TRUE(srv->Messages().empty());
}

}  // namespace
}  // namespace sendmail
