/*
 * Runs the event log against a scratch database and a test SMTP server, then checks the rows of
 * event_log, the mails received and the log text. A test writes its mail settings and options
 * first, adds events, waits for the mail worker to fall idle, and only then reads the results.
 * That order matters: the log is built on first use and keeps the options of that moment, and the
 * rows about sent or failed mails are written by another thread.
 */
#include "orvoserver/events.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "crypto/aes.h"
#include "orvoserver/server.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "orvoserver/testing/test_keys.h"
#include "sendmail/testing/smtp_server.h"
#include "testsupport/secrets.h"
#include "testsupport/test_database.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using sendmail::testing::SmtpServer;
using testing::LogEventually;
using testing::LoggedText;

// An upper bound only: the wait ends as soon as the worker is idle, so a passing test does not
// take this long.
constexpr auto kMailWait = std::chrono::seconds(60);

using testing::TestKeys;

using Row = testing::EventRow;

// The log works on server for its whole life, and server points at the database, the clock and the
// keys. All of them must therefore outlive events, which the order of the fields and TearDown both
// ensure.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestLogDir();
    auto t = testsupport::TestDatabase::Create();
    ASSERT_TRUE(t.ok()) << t.message();
    tdb = std::move(*t);
    server.db = &tdb->db();
    server.clock = &clock;
    server.keys = &keys;
    // The process ID keeps test processes that run at the same time out of each other's folder.
    tmp = fs::temp_directory_path() / ("orvo_events_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    options.templatePath = (tmp / "template.html").string();
    // The temporary stream closes at the end of this statement, so the template is complete on
    // disk before a mail step can read it.
    std::ofstream(options.templatePath) << "<h1>###NOTI_TITLE###</h1><p>###NOTI_MSG###</p>";
  }
  void TearDown() override {
    // Destroying the log lets the worker finish its queue, and those mail steps may still read the
    // template, so the folder goes afterwards.
    events.reset();
    fs::remove_all(tmp);
  }

  // Builds the log on the first call. The constructor takes the options by value, so a later
  // change to options has no effect until events is reset.
  EventLog& Events() {
    if (!events) events = std::make_unique<EventLog>(server, options);
    return *events;
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the checks after it
  // still run.
  void Settle() { ASSERT_TRUE(Events().WaitMailTasks(kMailWait)); }

  // Replaces an existing value, so a test can write the same setting again, as the loop over
  // failure cases does through MailTo.
  void Set(const std::string& name, const std::string& value) {
    auto r = server.db->Exec(
        "INSERT INTO global_props (`name`, `value`) VALUES (?, ?)"
        " ON DUPLICATE KEY UPDATE `value` = VALUES(`value`)",
        {name, value});
    ASSERT_TRUE(r.ok()) << r.message();
  }
  void Unset(const std::string& name) {
    ASSERT_TRUE(server.db->Exec("DELETE FROM global_props WHERE `name` = ?", {name}).ok());
  }
  // Mail settings that reach the test SMTP server.
  void MailTo(const SmtpServer& s) {
    Set("smtp_server_host", "localhost");
    Set("smtp_server_port", std::to_string(s.port()));
    Set("smtp_account", "mailer");
    testsupport::NoteSecret("secret", "smtp-password");
    // Stored encrypted under the test keys, so the worker needs server.keys to log in to the SMTP
    // server.
    Set("smtp_account_pw_enc", TestKeys::EncryptHex("secret"));
    Set("smtp_sender_mail", "orvo@example.com");
    Set("smtp_sender_name", "ORVO");
    Set("smtp_receivers", R"(["a@example.com","b@example.com"])");
    // Reaches the log only when it is not built yet, so MailTo has to come before the first
    // Events().
    options.caFile = s.caFile();
  }

  // A failed query is recorded as a test failure and gives an empty list, so callers need no check
  // of their own.
  std::vector<Row> Rows() {
    auto rows = testing::EventRows(*server.db);
    EXPECT_TRUE(rows.ok()) << rows.message();
    return rows.value_or({});
  }
  // Groups the rows by event code. Looking up a missing code with [] adds an empty entry, so
  // checks that use count() or size() on the map hold only while no absent code has been looked up
  // before.
  std::map<std::string, std::vector<Row>> RowsByType() {
    std::map<std::string, std::vector<Row>> out;
    for (auto& r : Rows()) out[r.type].push_back(r);
    return out;
  }

  std::unique_ptr<testsupport::TestDatabase> tdb;
  // Stands still at this time, which is what an event added with time 0 gets as its regdate.
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1700000000);
  TestKeys keys;
  Server server;
  EventLogOptions options;
  std::unique_ptr<EventLog> events;
  fs::path tmp;
};

TEST_F(EventsTest, StoresRows) {
  struct Case {
    EventDetail detail;
    int32_t time;
    std::string desc;
    int64_t regdate;
  };
  // The JSON library keeps object keys sorted, so DEVICE_IP comes before ID whatever the order
  // given. A null detail is stored as {} just like an empty object, and the byte ff becomes the
  // three bytes ef bf bd of the replacement character.
  const Case cases[] = {
      {{{"ID", "u1"}, {"DEVICE_IP", "10.0.0.5"}}, 0, R"({"DEVICE_IP":"10.0.0.5","ID":"u1"})",
       1700000000},
      {{{"FILES_INFO", {"a.exe", "b.dll"}}, {"ID", "u1"}}, 1600000000,
       R"({"FILES_INFO":["a.exe","b.dll"],"ID":"u1"})", 1600000000},
      {EventDetail(), 0, "{}", 1700000000},
      {EventDetail::object(), 0, "{}", 1700000000},
      // A file name that is not UTF-8 is stored, not refused.
      {{{"FILE_NAME", std::string("bad\xff.txt")}}, 0, "{\"FILE_NAME\":\"bad\xef\xbf\xbd.txt\"}",
       1700000000},
  };
  for (const auto& c : cases) {
    auto st = Events().addEventLog("u1", "10.0.0.5", "056", c.detail, c.time);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // A mail step that wrongly ran would add its row later, so the row count proves something only
  // once the worker is idle.
  Settle();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), std::size(cases));  // mail is off: nothing else
  // Rows are matched to cases by position. The second case has an older time than the first and
  // must still come second, so the order is that of insertion, not of regdate.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].userid, "u1");
    EXPECT_EQ(rows[i].ip, "10.0.0.5");
    EXPECT_EQ(rows[i].type, "056");
    EXPECT_EQ(rows[i].desc, cases[i].desc);
    EXPECT_EQ(rows[i].regdate, cases[i].regdate);
  }
  EXPECT_TRUE(LogEventually("Event log added, type:056 desc:{\"DEVICE_IP\":\"10.0.0.5\",\"ID\":\"u1\"}"));
}

// Without the schema there is no event_log table, so the insert fails. The caller must get the
// error, and the same text must reach the log.
TEST(EventLogFailure, InsertErrorIsReturnedAndLogged) {
  testing::TestLogDir();
  auto t = testsupport::TestDatabase::Create({.withSchema = false});
  ASSERT_TRUE(t.ok()) << t.message();
  Server server;
  server.db = &(*t)->db();
  EventLog events(server);
  auto st = events.addEventLog("u1", "10.0.0.5", "056", {{"ID", "u1"}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("fail to write event log, type:056 desc:{\"ID\":\"u1\"}, "))
      << st.message();
  EXPECT_TRUE(LogEventually(st.message()));
  // The failed insert must not leave the worker counted as busy.
  EXPECT_TRUE(events.WaitMailTasks(kMailWait));
}

TEST_F(EventsTest, EnabledEventIsMailedAndRaises153) {
  auto srv = SmtpServer::Start({});
  ASSERT_TRUE(srv.ok()) << srv.message();
  MailTo(**srv);
  // Only 165 is switched on for mail. The 153 raised by the sent mail is stored but not mailed, so
  // the chain stops there.
  Set("mail_event_165", "1");
  ASSERT_TRUE(Events()
                  .addEventLog(kServerEventUser, kServerEventAddress, "165",
                               {{"ID_B", "u1"}, {"TIME_A", 300}})
                  .ok());
  Settle();

  auto mails = (*srv)->Messages();
  // Two receivers share one message; both stand in its To header.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].headers["Subject"], "\"ORVO EVENT MAIL\"");
  EXPECT_EQ(mails[0].headers["From"], "\"ORVO\" <orvo@example.com>");
  EXPECT_EQ(mails[0].headers["To"], "<a@example.com>, <b@example.com>");
  EXPECT_EQ(mails[0].headers["Content-Transfer-Encoding"], "base64");
  EXPECT_EQ(mails[0].body,
            "<h1>Account Unlock (Timeout)</h1><p>u1&#39;s account has been unlocked because the "
            "account lock holding time 300 has elapsed</p>");

  auto rows = RowsByType();
  ASSERT_EQ(rows["165"].size(), 1u);
  ASSERT_EQ(rows["153"].size(), 1u);
  EXPECT_EQ(rows["153"][0].desc, R"({"EVENT_CODE":"165"})");
  EXPECT_EQ(rows["153"][0].userid, "orvoserver");
  EXPECT_EQ(rows["153"][0].ip, "127.0.0.1");
  EXPECT_EQ(rows.count("306"), 0u);
  EXPECT_TRUE(LogEventually("send noti mail is done, server:localhost:" +
                            std::to_string((*srv)->port()) +
                            " from:orvo@example.com to:[a@example.com b@example.com]"));
}

// 153's own mail fails (it has no text) and raises 306, whose mail fails
// too, and there it ends.
TEST_F(EventsTest, MailChainEndsAt306) {
  auto srv = SmtpServer::Start({});
  ASSERT_TRUE(srv.ok()) << srv.message();
  MailTo(**srv);
  // All three codes are switched on, so the chain cannot end merely because a setting is off.
  for (const char* code : {"054", "153", "306"}) Set(std::string("mail_event_") + code, "1");
  ASSERT_TRUE(Events().addEventLog("u1", "10.0.0.5", "054", {{"ID", "u1"}}).ok());
  Settle();

  EXPECT_EQ((*srv)->Messages().size(), 1u);
  auto rows = RowsByType();
  EXPECT_EQ(rows["054"].size(), 1u);
  ASSERT_EQ(rows["153"].size(), 1u);
  // Exactly one row: the failed mail of 306 must not raise another 306, or the chain would never
  // end.
  ASSERT_EQ(rows["306"].size(), 1u);
  EXPECT_EQ(rows["306"][0].desc, R"({"ERROR_CODE":"unknown event code, 153"})");
  // User and address are those of the 054 event, carried through 153 to 306.
  EXPECT_EQ(rows["306"][0].userid, "u1");
  EXPECT_EQ(rows["306"][0].ip, "10.0.0.5");
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(EventsTest, FailedMailRaises306) {
  struct Case {
    const char* name;
    SmtpServer::Options smtp;
    EventDetail detail;
    std::function<void()> change;
    std::string error;  // ERROR_CODE, or its start when it ends with "*"
  };
  const Case cases[] = {
      {"detail of an unsupported type", {}, {{"ID", "u1"}, {"DEVICE_ID", true}}, nullptr,
       "not supported type, bool:true"},
      {"template missing", {}, {{"ID", "u1"}},
       [this] { options.templatePath = (tmp / "none.html").string(); },
       "open " + (tmp / "none.html").string() + ": no such file or directory"},
      {"server without AUTH", {.auth = false}, {{"ID", "u1"}}, nullptr,
       "fail to send mail, smtp: server doesn't support AUTH"},
      {"no key source for the password", {}, {{"ID", "u1"}}, [this] { server.keys = nullptr; },
       "fail to send noti mail, fail to decrypt account pwd, no key source"},
      {"no receivers", {}, {{"ID", "u1"}}, [this] { Unset("smtp_receivers"); },
       "fail to send noti mail, fail to get receivers email info, not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.db->Exec("DELETE FROM event_log").ok());
    // Each case needs a new log, since the old one keeps its options. Ending the old worker first
    // also means nothing uses the keys and options while they are put back.
    events.reset();
    server.keys = &keys;
    options.templatePath = (tmp / "template.html").string();
    auto srv = SmtpServer::Start(c.smtp);
    ASSERT_TRUE(srv.ok()) << srv.message();
    MailTo(**srv);
    Set("mail_event_054", "1");
    // Runs after the working settings are in place and before Events() builds the log, so each
    // case breaks just one thing.
    if (c.change) c.change();

    ASSERT_TRUE(Events().addEventLog("u1", "10.0.0.5", "054", c.detail).ok());
    Settle();
    EXPECT_TRUE((*srv)->Messages().empty());
    auto rows = RowsByType();
    EXPECT_EQ(rows["054"].size(), 1u);  // the event itself is stored
    ASSERT_EQ(rows["306"].size(), 1u);
    auto desc = nlohmann::json::parse(rows["306"][0].desc);
    std::string err = desc.value("ERROR_CODE", "");
    if (c.error.ends_with("*"))
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 1))) << err;
    else
      EXPECT_EQ(err, c.error);
    EXPECT_EQ(rows.count("153"), 0u);
    // The log line puts its own prefix before the error, so errors that already start with the
    // same words are expected with the prefix twice.
    EXPECT_TRUE(LogEventually("fail to send noti mail, " + err));
  }
}

// One worker sends the mails from a bounded queue: while it is held up by an
// SMTP server that never greets, mails past the queue's capacity are dropped
// (their events are still stored).
TEST_F(EventsTest, MailQueueIsBounded) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname reads it back for the
  // settings.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  Set("smtp_server_host", "127.0.0.1");
  Set("smtp_server_port", std::to_string(ntohs(sa.sin_port)));
  Set("smtp_account", "mailer");
  Set("smtp_account_pw_enc", TestKeys::EncryptHex("secret"));
  Set("smtp_sender_mail", "orvo@example.com");
  Set("smtp_receivers", R"(["a@example.com"])");
  Set("mail_event_054", "1");
  options.mailQueueCapacity = 2;

  ASSERT_TRUE(Events().addEventLog("u1", "10.0.0.5", "054", {{"ID", "first"}}).ok());
  int held = ::accept(lfd, nullptr, nullptr);  // the worker is on the first mail now
  ASSERT_GE(held, 0);
  // The first mail has left the queue by now, so the second and third fill its two places and the
  // fourth finds it full.
  for (const char* id : {"second", "third", "fourth"})
    ASSERT_TRUE(Events().addEventLog("u1", "10.0.0.5", "054", {{"ID", id}}).ok());
  EXPECT_TRUE(LogEventually("mail queue is full (2 mails wait), the mail of event 054 is dropped"));
  ::close(held);  // the first mail fails, and with the port closed so do the rest
  ::close(lfd);
  Settle();
  auto rows = RowsByType();
  EXPECT_EQ(rows["054"].size(), 4u);
  // Three mails were tried and each raised one 306. Mail for 306 is off, so those rows lead to no
  // further failures.
  EXPECT_EQ(rows["306"].size(), 3u);  // the fourth mail was never tried
}

TEST_F(EventsTest, DefaultHostFromConfiguration) {
  auto srv = SmtpServer::Start({});
  ASSERT_TRUE(srv.ok()) << srv.message();
  MailTo(**srv);
  // With the host setting gone the worker must fall back to the configured host; the port still
  // comes from global_props.
  Unset("smtp_server_host");
  server.cfg.mail.default_smtp_host = "127.0.0.1";  // the certificate names it too
  Set("mail_event_151", "1");
  ASSERT_TRUE(Events().addEventLog(kServerEventUser, kServerEventAddress, "151", {}).ok());
  Settle();
  EXPECT_EQ((*srv)->Messages().size(), 1u);
  EXPECT_TRUE(LogEventually("send noti mail is done, server:127.0.0.1:" +
                            std::to_string((*srv)->port())));
}

}  // namespace
}  // namespace orvo
