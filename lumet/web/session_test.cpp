/*
 * Tests expiry with a fake clock, so hours of idling take no real time, and the form of new IDs.
 * Released counts show whether a sweep reached the program's objects.
 */
#include "lumet/web/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

namespace lumet::web {
namespace {

using namespace std::chrono_literals;

struct CountingSession : CustomSession {
  // Holds a reference, so the counter must outlive the session; the tests declare it outside or
  // before the sessions.
  explicit CountingSession(std::atomic<int>& r) : released(r) {}
  void Release() override { ++released; }
  std::atomic<int>& released;
};

TEST(SessionTable, SweepDropsOnlySessionsIdleLongerThanTheTimeout) {
  FakeClock clock = FakeClock::AtUnix(1700000000);
  SessionTable table(clock);
  std::atomic<int> released{0};
  auto idle = table.Create(std::make_shared<CountingSession>(released));
  auto renewed = table.Create(std::make_shared<CountingSession>(released));
  auto exact = table.Create(std::make_shared<CountingSession>(released));

  clock.Advance(30min);
  ASSERT_NE(table.Renew(renewed->SessionID), nullptr);
  clock.Advance(30min);  // `exact` and `idle` are now exactly 60 minutes idle
  table.Sweep();
  EXPECT_EQ(table.Size(), 3u) << "60 minutes is not more than 60 minutes";
  EXPECT_EQ(released, 0);

  // Now `idle` and `exact` are 60 minutes and 1 second idle and go, while `renewed`, touched at
  // minute 30, is only 30 minutes and 1 second idle and stays.
  clock.Advance(1s);
  table.Sweep();
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(table.Renew(idle->SessionID), nullptr);
  EXPECT_EQ(table.Renew(exact->SessionID), nullptr);
  EXPECT_NE(table.Renew(renewed->SessionID), nullptr);
}

TEST(SessionTable, UnknownIDAndNullCustomSession) {
  FakeClock clock;
  SessionTable table(clock);
  EXPECT_EQ(table.Renew("no-such-id"), nullptr);
  auto s = table.Create(nullptr);
  clock.Advance(61min);
  table.Sweep();  // a session without custom object is dropped without a call
  EXPECT_EQ(table.Size(), 0u);
}

TEST(SessionTable, SweeperRunsOnItsOwn) {
  FakeClock clock;
  std::atomic<int> released{0};
  {
    SessionTable table(clock);
    table.Create(std::make_shared<CountingSession>(released));
    clock.Advance(2h);
    table.StartSweeper(1ms);
    // The sweeper waits in real time although expiry follows the fake clock, hence this bounded
    // poll. The session expired before the start, so the first sweep can take it.
    for (int i = 0; i < 5000 && released == 0; ++i) std::this_thread::sleep_for(1ms);
  }  // the destructor stops the sweeper
  EXPECT_EQ(released, 1);
}

TEST(NewUUID, Version4TextAndDistinct) {
  // The fixed 4 is the version; the 8, 9, a or b comes from masking byte 8 into 0x80 to 0xbf.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace lumet::web
