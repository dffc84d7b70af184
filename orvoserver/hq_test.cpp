#include "orvoserver/hq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvoserver/test_server.h"

namespace orvo {
namespace {

TEST(GroupRegistry, SessionIDsCountUpAcrossUsers) {
  GroupRegistry hq;
  EXPECT_EQ(hq.hqRegisterClientSession("a", "10.0.0.1:1", "m1", "pc"), "1");
  EXPECT_EQ(hq.hqRegisterClientSession("b", "10.0.0.2:1", "m2", ""), "2");
  hq.hqUnregisterClientSession("1");
  // The same user from the same address gets "3", not the freed "1", so an old ID does not come to
  // mean the newer session.
  EXPECT_EQ(hq.hqRegisterClientSession("a", "10.0.0.1:1", "m1", "pc"), "3");
}

TEST(GroupRegistry, UnknownSessionsAnswerFalse) {
  testing::TestLogDir();
  GroupRegistry hq;
  hq.hqUnregisterClientSession("42");
  EXPECT_TRUE(testing::LogEventually("Requested unregister session 42 but can't find it in pool"));
  hq.hqUnregisterClientSession("");  // nothing, not even a line
  EXPECT_FALSE(hq.hqSetFileHandle("42", "/p", 2, 0666, 0, 1, nullptr, "rw", ""));
  EXPECT_FALSE(hq.hqGetFileHandle("42", 1).has_value());
  EXPECT_FALSE(hq.hqRegisterCreatedFile("42", "/p", true, 0));
  EXPECT_FALSE(hq.hqRegisterCreatedFile("", "/p", true, 0));
  EXPECT_FALSE(hq.hqIsCreatedFile("42", "/p"));
  EXPECT_FALSE(hq.hqSetWritingFile("42", "/p"));
  auto [marked, err] = hq.hqIsWritingFile("42", "/p");
  EXPECT_FALSE(marked);
  EXPECT_EQ(err, "Invalid session ID");
}

TEST(GroupRegistry, UnregisteringDropsHandlesAndMarks) {
  GroupRegistry hq;
  std::string sid = hq.hqRegisterClientSession("a", "10.0.0.1:1", "m", "");
  // A handle number is reserved without a session and tied to one by the call after it.
  int64_t h = hq.hqReserveFileHandle();
  ASSERT_TRUE(hq.hqSetFileHandle(sid, "/nonexistent/x", 2, 0666, 7, h, nullptr, "rw", ""));
  auto rec = hq.hqGetFileHandle(sid, h);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->size, 0);  // no status: size 0
  EXPECT_EQ(rec->processHash, 7u);
  EXPECT_FALSE(rec->isWritten);
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/x", true, 0));
  ASSERT_TRUE(hq.hqSetWritingFile(sid, "/x"));
  EXPECT_TRUE(hq.hqIsWritingFile(sid, "/x").first);
  hq.hqUnregisterClientSession(sid);
  EXPECT_FALSE(hq.hqGetFileHandle(sid, h).has_value());
  EXPECT_FALSE(hq.hqIsCreatedFile(sid, "/x"));
}

TEST(GroupRegistry, CreatedFileTimeout) {
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1000);
  GroupRegistry hq(clock);
  std::string sid = hq.hqRegisterClientSession("a", "10.0.0.1:1", "m", "");
  // A timeout of 0 sets no end: this mark still stands after the 11 seconds below.
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/forever", false, 0));
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/brief", true, 10));
  // At second 1010 the mark is exactly 10 seconds old and still holds; at 1011 it is past its
  // timeout and gone.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/brief"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(hq.hqIsCreatedFile(sid, "/brief"));
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/forever"));
  EXPECT_TRUE(hq.hqUnregisterCreatedFile(sid, "/never-there"));
}

// A writer of one session waits for another writer's mark of the same path
// and takes it as that one lets go; a waiter whose session goes gives up.
TEST(GroupRegistry, WritingMarkIsTakenOnceItIsReleased) {
  GroupRegistry hq;
  const std::string sid = hq.hqRegisterClientSession("a", "10.0.0.1:1", "m", "");
  bool waited = true;
  ASSERT_TRUE(hq.hqTakeWritingFile(sid, "/x", &waited).first);
  EXPECT_FALSE(waited);
  std::atomic<bool> taken{false};
  std::thread second([&] { taken = hq.hqTakeWritingFile(sid, "/x").first; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  // Other paths are not held up.
  EXPECT_TRUE(hq.hqTakeWritingFile(sid, "/y").first);
  ASSERT_TRUE(hq.hqResetWritingFile(sid, "/x"));
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(hq.hqIsWritingFile(sid, "/x").first);

  std::pair<bool, std::string> late;
  std::thread third([&] { late = hq.hqTakeWritingFile(sid, "/x"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hq.hqUnregisterClientSession(sid);
  third.join();
  EXPECT_FALSE(late.first);
  EXPECT_EQ(late.second, "Invalid session ID");
  EXPECT_EQ(hq.hqTakeWritingFile("42", "/x"), std::make_pair(false, std::string("Invalid session ID")));
}

// The wait for a switch returns at once for an unmarked path and otherwise
// when the mark goes.
TEST(GroupRegistry, SwitchingWaitEndsWithTheRelease) {
  GroupRegistry hq;
  hq.hqWaitEncryptSwitchingFile("/free");
  ASSERT_TRUE(hq.hqSetEncryptSwitchingFile("/f", true));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    hq.hqWaitEncryptSwitchingFile("/f");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  hq.hqReleaseEncryptSwitchingFile("/dec");  // another path: still waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  hq.hqReleaseEncryptSwitchingFile("/f");
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(GroupRegistry, SwitchingMarksEitherWay) {
  GroupRegistry hq;
  EXPECT_TRUE(hq.hqSetEncryptSwitchingFile("/enc", true));
  EXPECT_TRUE(hq.hqSetEncryptSwitchingFile("/dec", false));
  EXPECT_TRUE(hq.hqIsEncryptSwitchingFile("/enc"));
  EXPECT_TRUE(hq.hqIsEncryptSwitchingFile("/dec"));
  // A second switch of a marked path is refused, whichever way it goes.
  EXPECT_FALSE(hq.hqSetEncryptSwitchingFile("/enc", true));
  EXPECT_FALSE(hq.hqSetEncryptSwitchingFile("/dec", true));
  // The release frees the path: the same switch that was refused just above is accepted after it.
  hq.hqReleaseEncryptSwitchingFile("/dec");
  EXPECT_FALSE(hq.hqIsEncryptSwitchingFile("/dec"));
  EXPECT_TRUE(hq.hqSetEncryptSwitchingFile("/dec", true));
}

TEST(GroupRegistry, HandleNumbersWrap) {
  GroupRegistry hq;
  EXPECT_EQ(hq.hqReserveFileHandle(), 1);
  // The counter holds the last number given out: 2147483645 leads to 2147483646, and the next call
  // starts again at 1, so neither 0 nor 2147483647 is handed out here.
  hq.setHandleCounterForTest(2147483645);
  EXPECT_EQ(hq.hqReserveFileHandle(), 2147483646);
  EXPECT_EQ(hq.hqReserveFileHandle(), 1);
}

// A client session holds a bounded number of handles (more are refused) and
// of created-file marks (the oldest mark goes).
TEST(GroupRegistry, HandlesAndCreatedFilesAreBounded) {
  testing::TestLogDir();
  GroupRegistry hq;
  hq.setLimitsForTest(3, 3);
  std::string sid = hq.hqRegisterClientSession("a", "10.0.0.1:1", "m", "");
  std::vector<int64_t> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(hq.hqReserveFileHandle());
    ASSERT_TRUE(hq.hqSetFileHandle(sid, "/f", 0, 0666, 0, handles.back(), nullptr, "rw", ""));
  }
  int64_t extra = hq.hqReserveFileHandle();
  // The limit applies when a handle is set, not when its number is reserved, so the fourth number
  // exists but gets no record.
  EXPECT_FALSE(hq.hqSetFileHandle(sid, "/f", 0, 0666, 0, extra, nullptr, "rw", ""));
  EXPECT_FALSE(hq.hqGetFileHandle(sid, extra).has_value());
  EXPECT_TRUE(testing::LogEventually("holds 3 handles, a new one on '/f' is refused"));
  // A handle already there may be set again; a closed one makes room.
  EXPECT_TRUE(hq.hqSetFileHandle(sid, "/g", 0, 0666, 0, handles[0], nullptr, "rw", ""));
  // Two handles remain after this, so the number refused before fits now; a refusal does not use
  // it up.
  ASSERT_TRUE(hq.hqRemoveFileHandle(sid, handles[1]));
  EXPECT_TRUE(hq.hqSetFileHandle(sid, "/f", 0, 0666, 0, extra, nullptr, "rw", ""));

  for (const char* p : {"/c1", "/c2", "/c3"}) ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, p, true, 0));
  // Marking "/c1" again moves it to the newest place, making the order "/c2", "/c3", "/c1".
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/c1", false, 0));  // again: no room needed
  // Looking a mark up does not renew it: "/c2" is still the first to go below.
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/c2"));
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/c4", true, 0));  // "/c2" is now the oldest
  struct Case {
    const char* path;
    bool marked;
  };
  for (const Case& c : {Case{"/c1", true}, Case{"/c2", false}, Case{"/c3", true}, Case{"/c4", true}})
    EXPECT_EQ(hq.hqIsCreatedFile(sid, c.path), c.marked) << c.path;
  EXPECT_TRUE(testing::LogEventually("holds 3 created files, the oldest '/c2' is forgotten"));
  ASSERT_TRUE(hq.hqUnregisterCreatedFile(sid, "/c3"));
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/c5", true, 0));
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/c1"));
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/c4"));
}

// A client session no live connection carries goes after an hour without use,
// with everything in it; one a connection carries stays.
TEST(GroupRegistry, IdleSessionsWithoutConnectionsAreDropped) {
  testing::TestLogDir();
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1000);
  GroupRegistry hq(clock);
  std::string carried = hq.hqRegisterClientSession("a", "10.0.0.1:1", "m", "");
  std::string left = hq.hqRegisterClientSession("b", "10.0.0.2:1", "m", "");
  std::string used = hq.hqRegisterClientSession("c", "10.0.0.3:1", "m", "");
  hq.hqAttachConnection(carried);
  int64_t h = hq.hqReserveFileHandle();
  ASSERT_TRUE(hq.hqSetFileHandle(left, "/x", 0, 0666, 0, h, nullptr, "rw", ""));

  clock.Advance(std::chrono::minutes(59));
  // The check comes 59 minutes in and restarts the idle time of `used`; `left` gets no such call.
  EXPECT_TRUE(hq.hqSessionValidateCheck(used, "c", "10.0.0.3").first);  // in use: refreshed
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(hq.hqDropIdleSessions(), 0u);  // an hour exactly is not longer than an hour
  clock.Advance(std::chrono::seconds(1));
  // At 60 minutes and 1 second `left` is over the hour, `used` has been idle for 61 seconds, and
  // `carried` stays for its connection; the result counts the sessions dropped.
  EXPECT_EQ(hq.hqDropIdleSessions(), 1u);
  EXPECT_FALSE(hq.hqHasSession(left));
  EXPECT_FALSE(hq.hqGetFileHandle(left, h).has_value());
  EXPECT_TRUE(hq.hqHasSession(carried));
  EXPECT_TRUE(hq.hqHasSession(used));
  EXPECT_TRUE(testing::LogEventually("The session " + left +
                                     ", user 'b' with MAC 'm' has been dropped, no connection for "
                                     "3600 seconds"));

  // The hour counts from the moment the last connection left.
  clock.Advance(std::chrono::hours(5));
  hq.hqDetachConnection(carried);
  hq.hqDetachConnection(carried);  // more detaches than attaches do no harm
  // `carried` is now 30 minutes past its detach and stays, while `used` has gone more than five
  // hours without use.
  clock.Advance(std::chrono::minutes(30));
  hq.hqDropIdleSessions();
  EXPECT_TRUE(hq.hqHasSession(carried));
  EXPECT_FALSE(hq.hqHasSession(used));
  // That makes 61 minutes since the detach. hqHasSession above did not count as use, or just 31
  // would have passed.
  clock.Advance(std::chrono::minutes(31));
  hq.hqDropIdleSessions();
  EXPECT_FALSE(hq.hqHasSession(carried));
}

}  // namespace
}  // namespace orvo
