/*
 * Exercises the account layer against a server fixture with its own database and clock: lockout
 * after failed logins, the state document in the user's row, password digests, display names and
 * the device check. Each test starts with the user erin, whose password is pw. Tests that compare
 * settings build a fresh server per setting, so the failures of one case cannot count in the next.
 */
#include "orvoserver/users.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "orvoserver/testing/fixtures.h"
#include "util/hex.h"

namespace orvo {
namespace {

using testing::EventCodes;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.ok());
    testing::AddUser(db(), "erin", "pw");
  }
  lumet::xsql::DB& db() { return f.db->db(); }
  int Count(const std::string& code) {
    auto c = EventCodes(db());
    return static_cast<int>(std::count(c.begin(), c.end(), code));
  }
  // Fails n times; answers whether the account is then locked.
  bool LockedAfter(int n) {
    for (int i = 0; i < n; ++i) f.accounts->LoginFail("erin", "10.0.0.1");
    return f.accounts->LoginLocked("erin", "10.0.0.1");
  }
  testing::ServerFixture f;
};

// Asking about user IDs that nobody has, long ones included, leaves nothing
// behind: before login anyone can ask about any ID.
TEST_F(AccountsTest, LockChecksOfUnknownIDsKeepNothing) {
  // Bytes in use, summed over the heap arenas (uordblks) and the blocks mapped on their own
  // (hblkhd).
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  // Run once before the baseline, so that memory taken on first use is not counted against the
  // loop.
  EXPECT_FALSE(f.accounts->LoginLocked("warm-up", "10.0.0.1"));
  const int64_t before = heap();
  // The leading index makes each ID distinct, so a table keyed by ID would grow with each call;
  // keeping 70 of them, 4.2 MB, would already break the bound of 4194304 bytes.
  for (int i = 0; i < 300; ++i)
    EXPECT_FALSE(f.accounts->LoginLocked(std::to_string(i) + std::string(60000, 'x'), "10.0.0.1"));
  // 300 IDs of 60 kB each would hold 18 MB.
  EXPECT_LT(heap() - before, int64_t{4} << 20);
}

TEST_F(AccountsTest, MaxFailuresSetting) {
  struct Case {
    int64_t setting;
    int locksAfter;  // 0: never
  };
  // 10 comes down to 5 and 0 turns locking off. 256 acts as 0 and 259 as 3, as the low eight bits
  // alone would give: 259 - 256 = 3.
  const Case cases[] = {{3, 3}, {10, 5}, {5, 5}, {0, 0}, {256, 0}, {259, 3}};
  for (const auto& c : cases) {
    testing::ServerFixture g;
    ASSERT_TRUE(g.ok());
    testing::AddUser(g.db->db(), "erin", "pw");
    g.accounts->InitUserInfo(c.setting, 300, false);
    int locked = 0;
    // Stops at the first lock, so locked holds the number of failures it took; it stays 0 when 12
    // failures lock nothing.
    for (int i = 1; i <= 12 && !locked; ++i) {
      g.accounts->LoginFail("erin", "10.0.0.1");
      if (g.accounts->LoginLocked("erin", "10.0.0.1")) locked = i;
    }
    EXPECT_EQ(locked, c.locksAfter) << c.setting;
    auto codes = EventCodes(g.db->db());
    EXPECT_GE(std::count(codes.begin(), codes.end(), "056"), c.locksAfter ? c.locksAfter : 12)
        << c.setting;
  }
}

TEST_F(AccountsTest, HoldTimeSetting) {
  struct Case {
    int64_t setting;
    int64_t hold;
  };
  // A hold time of 60 is raised to 300, while 300 and 900 hold as given.
  for (const Case& c : {Case{60, 300}, Case{300, 300}, Case{900, 900}}) {
    testing::ServerFixture g;
    ASSERT_TRUE(g.ok());
    testing::AddUser(g.db->db(), "erin", "pw");
    g.accounts->InitUserInfo(5, c.setting, false);
    for (int i = 0; i < 5; ++i) g.accounts->LoginFail("erin", "ip");
    // The hold is inclusive: with 300 the account is still locked 300 seconds after the last
    // failure and free at 301.
    g.clock.Advance(std::chrono::seconds(c.hold));
    EXPECT_TRUE(g.accounts->LoginLocked("erin", "ip")) << c.setting;
    g.clock.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(g.accounts->LoginLocked("erin", "ip")) << c.setting;
    EXPECT_EQ(g.accounts->NewUserInfoWithUserID("erin").Fail, 0) << c.setting;
  }
}

TEST_F(AccountsTest, StateDocuments) {
  struct Case {
    const char* doc;
    bool keyConfirm;
    int fail;
    int64_t last;
  };
  // Text that is no JSON object gives the defaults. Members are read one by one: a missing one
  // keeps its default, and a fail that is a string counts as 0.
  const Case cases[] = {
      {"", true, 0, 0},
      {"null", true, 0, 0},
      {"not json", true, 0, 0},
      {"[1,2]", true, 0, 0},
      {R"({"login":{"fail":3}})", true, 3, 0},
      {R"({"otp":{"keyConfirm":false},"login":{"fail":2,"last":99}})", false, 2, 99},
      {R"({"login":{"fail":"x"}})", true, 0, 0},
  };
  for (const auto& c : cases) {
    (void)db().Exec("update user_info set ui_ancestor = ? where ui_userid = 'erin'", {c.doc});
    UserInfo u = f.accounts->NewUserInfoWithUserID("erin");
    EXPECT_EQ(u.KeyConfirm, c.keyConfirm) << c.doc;
    EXPECT_EQ(u.Fail, c.fail) << c.doc;
    EXPECT_EQ(u.Last, c.last) << c.doc;
  }
  UserInfo u;
  u.Fail = 4;
  ASSERT_TRUE(f.accounts->Update("erin", u).ok());
  auto row = db().QueryCol("select ui_ancestor from user_info where ui_userid = 'erin'");
  EXPECT_EQ(row.value()[0].String(), R"({"login":{"fail":4,"last":0},"otp":{"keyConfirm":true}})");
}

TEST_F(AccountsTest, PasswordCheck) {
  EXPECT_TRUE(f.accounts->CheckUserPassword("erin", "pw").ok());
  EXPECT_EQ(f.accounts->CheckUserPassword("erin", "PW").message(), "passwd[***] not match");
  EXPECT_EQ(f.accounts->CheckUserPassword("nobody", "pw").message(), "no such userID, nobody");
  // A digest stored in upper-case hex never matches.
  auto row = db().QueryCol("select ui_passwd from user_info where ui_userid = 'erin'");
  std::string upper = row.value()[0].String();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  (void)db().Exec("update user_info set ui_passwd = ? where ui_userid = 'erin'", {upper});
  EXPECT_FALSE(f.accounts->CheckUserPassword("erin", "pw").ok());
  // The digest is one SHA-256 of the password followed by the salt.
  EXPECT_EQ(util::HexEncode(sha256WithLoop("salt", "pw")), "fe5002e3a1ba48a982f7c31fec72065d1b451547ce2290a766ba477bfec32182");
}

TEST_F(AccountsTest, LockedUsersSurviveARestartAndAreReleased) {
  (void)db().Exec("update user_info set ui_ancestor = ? where ui_userid = 'erin'",
                  {R"({"login":{"fail":5,"last":1799999000}})"});
  // Reads the stored states: erin's 5 failures meet the limit of 5, so she is entered as locked
  // without a failed login in this run.
  f.accounts->InitUserInfo(5, 300, false);
  EXPECT_EQ(f.accounts->lockedEntriesForTest(), 1);
  f.accounts->clearLockedUser(1799999000 + 300);  // not yet past the hold
  EXPECT_EQ(f.accounts->lockedEntriesForTest(), 1);
  EXPECT_EQ(Count("165"), 0);
  // At 301 seconds the hold of 300 is over: the entry goes, one 165 event is written and the
  // stored count returns to 0.
  f.accounts->clearLockedUser(1799999000 + 301);
  EXPECT_EQ(f.accounts->lockedEntriesForTest(), 0);
  EXPECT_EQ(Count("165"), 1);
  EXPECT_EQ(f.accounts->NewUserInfoWithUserID("erin").Fail, 0);
}

TEST_F(AccountsTest, DisplayNames) {
  f.accounts->loadUserNames();
  EXPECT_EQ(f.accounts->getUserName(""), "");
  EXPECT_EQ(f.accounts->getUserName("erin"), "erin name");
  EXPECT_EQ(f.accounts->getUserName("ghost"), "(ghost)");
  testing::AddUser(db(), "ghost", "pw", "Ghost");
  EXPECT_EQ(f.accounts->getUserName("ghost"), "Ghost");  // not cached while missing
}

TEST_F(AccountsTest, DeviceCheck) {
  int64_t user = f.db->db().QueryCol("select seq from user_info where ui_userid = 'erin'")
                     .value()[0].Int64();
  int64_t dev = testing::AddDevice(db(), "10.0.0.5", "bb-02");
  testing::AllowDevice(db(), user, dev);
  // The device is registered under the second item of the list, so a check of the first item alone
  // would fail here.
  auto [seq, ok] = f.accounts->AllowedDevice("erin", "10.0.0.5", "aa-01, bb-02");
  EXPECT_TRUE(ok);
  EXPECT_EQ(seq, dev);
  // The same identifier from another address is refused; the single 058 event also shows that the
  // accepted check wrote none.
  auto [none, refused] = f.accounts->AllowedDevice("erin", "10.0.0.6", "bb-02");
  EXPECT_FALSE(refused);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(Count("058"), 1);
}

}  // namespace
}  // namespace orvo
