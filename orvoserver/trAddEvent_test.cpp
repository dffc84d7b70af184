/*
 * Posts audit events from client connections and checks the replies, the rows left in event_log
 * and the users' failure counts. Post sends one event, Rows reads the table back, and SetFailures
 * and Failures prepare and read the login counter. The tests rely on the fixture clock standing
 * still unless Advance is called: default event times are compared exactly, and the allowance
 * before login is counted per second. Connections come from two loopback addresses, chosen by
 * Connect's flag, so that limits per address can be told apart.
 */
#include <gtest/gtest.h>

#include "client/login.h"
#include "orvoserver/events.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "orvoserver/users.h"

namespace orvo {
namespace {

using client::Request;

// Used both for the registered device rows and for the login options; the two must agree for the
// logins below to be accepted.
constexpr const char* kMac = "aa-bb-cc-00-00-07";

using Stored = testing::EventRow;

// AE01 through the real event log (mail off) over a real socket.
class AddEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.ok());
    // The server holds only a raw pointer to the event log, which the fixture owns. It is set
    // before the listener starts, because a request dereferences server.events without a check.
    eventLog = std::make_unique<EventLog>(f.server);
    f.server.events = eventLog.get();
    listener = std::make_unique<testing::TestListener>(f.server);
  }
  void TearDown() override {
    // The listener goes first, since requests it serves reach the event log through
    // f.server.events. Both resets also work when SetUp stopped early and the pointers are still
    // null.
    listener.reset();
    eventLog.reset();
  }

  struct Answer {
    bool result = false;
    std::string text;
  };
  // Sends the fields in the order trAddEvent reads them. A transport failure is recorded with
  // EXPECT, as ASSERT cannot be used in a function that returns a value, and yields an Answer with
  // result false and empty text.
  Answer Post(client::Client& c, const std::string& user, const std::string& ip,
              const std::string& type, const std::string& detail, int32_t time = 0) {
    auto r = c.Call("AE01", Request().Text(user).Text(ip).Text(type).Text(detail).Int32(time));
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok()) return {};
    Answer a;
    a.result = r->Result();
    a.text = r->ResultText();
    return a;
  }
  // A failed read gives an empty vector, just like an empty table.
  std::vector<Stored> Rows() { return testing::EventRows(f.db->db()).value_or({}); }
  // Last gets the current time so that a later reset to 0 is visible. A failing ASSERT here leaves
  // only this helper, not the calling test.
  void SetFailures(const std::string& user, uint8_t fail) {
    UserInfo info;
    info.Fail = fail;
    info.Last = f.clock.UnixSeconds();
    ASSERT_TRUE(f.accounts->Update(user, info).ok());
  }
  uint8_t Failures(const std::string& user) {
    return f.accounts->NewUserInfoWithUserID(user).Fail;
  }

  testing::ServerFixture f;
  std::unique_ptr<EventLog> eventLog;
  std::unique_ptr<testing::TestListener> listener;
};

TEST_F(AddEventTest, MissingFieldsAreRefusedAndNothingIsStored) {
  struct Case {
    std::string user, ip, type;
  };
  const Case cases[] = {
      {"", "10.0.0.5", "052"}, {"u1", "", "052"}, {"u1", "10.0.0.5", ""}, {"", "", ""}};
  // The rate limit is tested before the fields. Four cases from each of two addresses stay under
  // its five posts a second, so the refusals seen here come from the field check and carry its
  // longer text.
  for (bool remote : {false, true}) {
    auto c = listener->Connect(remote);
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
      auto a = Post(*c, k.user, k.ip, k.type, R"({"ID":"u1"})");
      EXPECT_FALSE(a.result);
      EXPECT_EQ(a.text, "Invalid request parameters");
    }
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(AddEventTest, StoresTheEvent) {
  struct Case {
    // detail and time are sent; desc and regdate are what the row must hold. Keys come back sorted
    // and without spaces, and a time of 0 is replaced by the server's clock.
    std::string detail;
    int32_t time;
    std::string desc;
    int64_t regdate;
  };
  const int64_t now = f.clock.UnixSeconds();
  const Case cases[] = {
      {R"({"MOUNTED_PATH":"Z:\\", "ID":"u1", "DEVICE_ID":"PC-7"})", 0,
       R"({"DEVICE_ID":"PC-7","ID":"u1","MOUNTED_PATH":"Z:\\"})", now},
      {R"({"ID":"u1"})", 1600000000, R"({"ID":"u1"})", 1600000000},
      // What is not a JSON object is dropped; the event is still stored.
      {"not json", 0, "{}", now},
      {R"(["u1"])", 0, "{}", now},
      {"", 0, "{}", now},
  };
  auto c = listener->Connect(/*remote=*/true);  // before login, before registration
  ASSERT_TRUE(c);
  // All five cases come from one address in the same second, which uses up the allowance before
  // login exactly. A sixth case would need a clock step or another connection.
  for (const auto& k : cases) {
    auto a = Post(*c, "u1", "10.0.0.5", "052", k.detail, k.time);
    EXPECT_TRUE(a.result) << a.text;
    EXPECT_EQ(a.text, "success");
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), std::size(cases));
  // Relies on the rows coming back in the order they were posted, so that row i belongs to case i.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].userid, "u1");
    EXPECT_EQ(rows[i].ip, "10.0.0.5");
    EXPECT_EQ(rows[i].type, "052");
    EXPECT_EQ(rows[i].desc, cases[i].desc);
    EXPECT_EQ(rows[i].regdate, cases[i].regdate);
  }
}

TEST_F(AddEventTest, InsertErrorIsTheReply) {
  // Without the table the insert fails while the rest of the request stays valid. Only the start
  // of the reply is compared, because the database's own message follows it.
  ASSERT_TRUE(f.db->db().Exec("DROP TABLE event_log").ok());
  auto c = listener->Connect();
  ASSERT_TRUE(c);
  auto a = Post(*c, "u1", "10.0.0.5", "052", R"({"ID":"u1"})");
  EXPECT_FALSE(a.result);
  EXPECT_TRUE(a.text.starts_with(R"(fail to write event log, type:052 desc:{"ID":"u1"}, )"))
      << a.text;
}

// Before login an address may post a few events a second; the rest are
// refused and not stored. Another address, the next second and a logged-in
// connection each have their own allowance.
TEST_F(AddEventTest, PostsBeforeLoginAreRateLimited) {
  auto& db = f.db->db();
  int64_t alice = testing::AddUser(db, "alice", "alice-pw");
  testing::AllowDevice(db, alice, testing::AddDevice(db, "127.0.0.2", kMac));
  auto flood = listener->Connect(/*remote=*/true);
  auto other = listener->Connect(/*remote=*/false);
  ASSERT_TRUE(flood && other);
  // Returns how many of n posts were accepted. The text check makes sure that a refusal is the
  // limiter's and not that of the field check.
  auto post = [&](client::Client& c, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      auto a = Post(c, "u1", "10.0.0.5", "052", R"({"ID":"u1"})");
      if (a.result) {
        ++ok;
      } else {
        EXPECT_EQ(a.text, "Invalid request");
      }
    }
    return ok;
  };
  // Of 12 posts 5 pass and 7 are refused; the other address still gets its 2 through in the same
  // second.
  EXPECT_EQ(post(*flood, 12), 5);
  EXPECT_EQ(post(*other, 2), 2);
  // One second later the first address has a new allowance: 5 of 7 pass.
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(post(*flood, 7), 5);

  auto member = listener->Connect(/*remote=*/true);  // same address as the flood
  ASSERT_TRUE(member);
  ASSERT_TRUE(client::GenerateSecurityKey(*member).ok());
  client::LoginOptions o;
  o.user = "alice";
  o.password = "alice-pw";
  o.mac = kMac;
  auto l = client::Login(*member, o);
  ASSERT_TRUE(l.ok()) << l.message();
  ASSERT_TRUE(l->result) << l->resultText;
  // The address has just used up its allowance again, so 8 out of 8 shows that a logged-in
  // connection skips the limiter.
  EXPECT_EQ(post(*member, 8), 8);
  EXPECT_EQ(Rows().size(), 5u + 2u + 5u + 8u);
}

// "054" resets the failure count only of the user the connection is logged in
// as.
TEST_F(AddEventTest, LoginEventResetsOnlyTheConnectionsOwnUser) {
  auto& db = f.db->db();
  int64_t alice = testing::AddUser(db, "alice", "alice-pw");
  testing::AddUser(db, "bob", "bob-pw");
  testing::AllowDevice(db, alice, testing::AddDevice(db, "127.0.0.1", kMac));
  // Both users start at 3, so a reset of the wrong one would show.
  SetFailures("alice", 3);
  SetFailures("bob", 3);

  // Not logged in: nobody's count changes.
  auto anon = listener->Connect();
  ASSERT_TRUE(anon);
  // The post itself succeeds and is stored; only the reset is skipped, because the connection has
  // no login.
  EXPECT_TRUE(Post(*anon, "alice", "127.0.0.1", "054", R"({"ID":"alice"})").result);
  EXPECT_EQ(Failures("alice"), 3);

  auto c = listener->Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(client::GenerateSecurityKey(*c).ok());
  client::LoginOptions o;
  o.user = "alice";
  o.password = "alice-pw";
  o.mac = kMac;
  auto l = client::Login(*c, o);
  ASSERT_TRUE(l.ok()) << l.message();
  ASSERT_TRUE(l->result) << l->resultText;
  EXPECT_EQ(Failures("alice"), 3);  // a good password alone does not reset

  // Each post breaks one condition of the reset: first the user differs from the login, then the
  // type is not "054". Only the third meets them all.
  EXPECT_TRUE(Post(*c, "bob", "127.0.0.1", "054", R"({"ID":"bob"})").result);
  EXPECT_EQ(Failures("bob"), 3);
  EXPECT_TRUE(Post(*c, "alice", "127.0.0.1", "055", R"({"ID":"alice"})").result);
  EXPECT_EQ(Failures("alice"), 3);
  EXPECT_TRUE(Post(*c, "alice", "127.0.0.1", "054", R"({"ID":"alice"})").result);
  UserInfo after = f.accounts->NewUserInfoWithUserID("alice");
  EXPECT_EQ(after.Fail, 0);
  EXPECT_EQ(after.Last, 0);

  int stored054 = 0;
  // The comparison adds 1 for a match and 0 otherwise. Three "054" events were posted, by anon for
  // alice and by c for bob and alice, so events that reset nothing are stored too.
  for (const auto& r : Rows()) stored054 += r.type == "054";
  EXPECT_EQ(stored054, 3);
}

}  // namespace
}  // namespace orvo
