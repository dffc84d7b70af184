/*
 * Checks the session without a network: the listing table's handles, bound and expiry, the log
 * prefix, and the session check against the registry. The listing tests run on a fake clock, so
 * ages are exact and nothing waits. Each test builds its own Server, so handles and session IDs
 * start from 1.
 */
#include "orvoserver/session.h"

#include <gtest/gtest.h>

#include "orvoserver/server.h"
#include "orvoserver/test_server.h"

namespace orvo {
namespace {

TEST(Session, ListingHandles) {
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(5000);
  Server server;
  server.clock = &clock;
  session s(server);
  s.Init("1.1.1.1:1", "2.2.2.2:2");
  auto first = s.generateFindInfoHandle("/p", "*", {"a", "b"});
  auto second = s.generateFindInfoHandle("/p", "*", {});
  EXPECT_EQ(first->handle, 1);
  EXPECT_EQ(second->handle, 2);
  EXPECT_EQ(s.getFindInfo(1)->names, (std::vector<std::string>{"a", "b"}));

  // A listing older than a minute goes when the next one is opened.
  clock.Advance(std::chrono::seconds(70));
  // At 70 seconds both earlier listings are past the 60-second limit, so this call removes them
  // before adding its own under handle 3.
  auto third = s.generateFindInfoHandle("/q", "*", {});
  EXPECT_EQ(s.getFindInfo(1), nullptr);
  EXPECT_EQ(s.getFindInfo(2), nullptr);
  EXPECT_NE(s.getFindInfo(third->handle), nullptr);

  s.releaseFindInfoHandle(third->handle);
  s.releaseFindInfoHandle(12345);  // unknown: no error
  EXPECT_EQ(s.getFindInfo(third->handle), nullptr);

  s.setFindInfoHandleSeedForTest(2147483645);
  // The seed steps from 2147483645 to 2147483646, the last handle, and the next call wraps to 1.
  EXPECT_EQ(s.generateFindInfoHandle("/r", "*", {})->handle, 2147483646);
  EXPECT_EQ(s.generateFindInfoHandle("/r", "*", {})->handle, 1);

  s.Release();
  // Handle 1 was in use again after the wrap, so it is Release that makes it disappear.
  EXPECT_EQ(s.getFindInfo(1), nullptr);
}

// A connection holds at most 64 listings (the oldest goes), and a sweep
// drops those older than a minute without another listing being opened.
TEST(Session, ListingsAreBoundedAndSwept) {
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(5000);
  Server server;
  server.clock = &clock;
  session s(server);
  s.Init("1.1.1.1:1", "2.2.2.2:2");
  for (int i = 0; i < 64; ++i) {
    s.generateFindInfoHandle("/p", "*", {"n"});
    // Spacing the listings 100 ms apart gives each its own creation time, so the oldest is clearly
    // handle 1. The loop ends 6.4 seconds after the start.
    clock.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_NE(s.getFindInfo(1), nullptr);
  // This is the 65th listing, so handle 1 makes room for it and handles 2 to 65 remain.
  auto newest = s.generateFindInfoHandle("/p", "*", {"n"});
  EXPECT_EQ(s.getFindInfo(1), nullptr);
  for (int32_t h = 2; h <= newest->handle; ++h) EXPECT_NE(s.getFindInfo(h), nullptr) << h;

  s.sweepFindInfos();  // nothing is a minute old yet
  EXPECT_NE(s.getFindInfo(2), nullptr);
  clock.Advance(std::chrono::seconds(55));
  // The clock stands at 61.4 seconds, so this call already drops the listings made before 1.4
  // seconds, handles 2 to 14. The later ones are left for the sweep.
  auto young = s.generateFindInfoHandle("/q", "*", {"n"});
  clock.Advance(std::chrono::seconds(6));
  // At 67.4 seconds handle 65, made at 6.4, is 61 seconds old and goes with the rest, while the
  // young listing is only 6 seconds old and stays.
  s.sweepFindInfos();
  for (int32_t h = 2; h <= newest->handle; ++h) EXPECT_EQ(s.getFindInfo(h), nullptr) << h;
  EXPECT_NE(s.getFindInfo(young->handle), nullptr);
}

TEST(Session, InitAndLogPrefix) {
  testing::TestLogDir();
  Server server;
  session s(server);
  s.Init("10.0.0.1:10080", "10.0.0.7:51000");
  EXPECT_EQ(s.logID, "10.0.0.7:51000");
  EXPECT_EQ(s.clientHost(), "10.0.0.7");
  EXPECT_EQ(s.deviceType, 1);
  EXPECT_FALSE(s.logined);
  s.Info("connected from {}\n", "10.0.0.7:51000");
  // Neither user nor session ID is set yet, so the brackets hold just the colon.
  EXPECT_NE(testing::LoggedText().find(
                "[10.0.0.7:51000] User[:] connected from 10.0.0.7:51000\n"),
            std::string::npos);
  s.userID = "u";
  s.sessionID = "4";
  s.Warnln(std::source_location::current(), "a", 1, "b");
  EXPECT_NE(testing::LoggedText().find("[10.0.0.7:51000] User[u:4] a 1 b\n"), std::string::npos);
}

TEST(Session, ValidateCheckAgainstRegistry) {
  Server server;
  std::string sid = server.hq.hqRegisterClientSession("alice", "10.0.0.7:51000", "mac", "");
  EXPECT_EQ(sid, "1");
  EXPECT_EQ(server.hq.hqRegisterClientSession("bob", "10.0.0.8:1", "mac", "pc"), "2");
  struct Case {
    std::string user, client, sid;
    bool valid;
    std::string reason;
  };
  // Session 1 belongs to alice on 10.0.0.7. The first case passes from another port because only
  // the host is compared. The others each spoil one thing: the ID, the user or the host.
  const Case cases[] = {
      {"alice", "10.0.0.7:60000", "1", true, ""},
      {"alice", "10.0.0.7:51000", "99", false, "Invalid session ID, sid=99"},
      {"bob", "10.0.0.7:51000", "1", false, "user ID mismatch"},
      {"alice", "10.0.0.9:51000", "1", false, "IP mismatch"},
  };
  for (const auto& c : cases) {
    session s(server);
    s.Init("x:1", c.client);
    s.userID = c.user;
    auto [valid, reason] = s.sessionValidateCheck(c.sid);
    EXPECT_EQ(valid, c.valid) << c.user << " " << c.client;
    EXPECT_EQ(reason, c.reason) << c.user << " " << c.client;
  }
}

}  // namespace
}  // namespace orvo
