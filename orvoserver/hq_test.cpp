#include "orvoserver/hq.h"

#include <gtest/gtest.h>

#include "orvoserver/test_server.h"

namespace orvo {
namespace {

TEST(GroupRegistry, SessionIDsCountUpAcrossUsers) {
  GroupRegistry hq;
  EXPECT_EQ(hq.hqRegisterClientSession("a", "10.0.0.1:1", "m1", "pc"), "1");
  EXPECT_EQ(hq.hqRegisterClientSession("b", "10.0.0.2:1", "m2", ""), "2");
  hq.hqUnregisterClientSession("1");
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
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/forever", false, 0));
  ASSERT_TRUE(hq.hqRegisterCreatedFile(sid, "/brief", true, 10));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/brief"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(hq.hqIsCreatedFile(sid, "/brief"));
  EXPECT_TRUE(hq.hqIsCreatedFile(sid, "/forever"));
  EXPECT_TRUE(hq.hqUnregisterCreatedFile(sid, "/never-there"));
}

TEST(GroupRegistry, SwitchingMarksEitherWay) {
  GroupRegistry hq;
  hq.hqSetEncryptSwitchingFile("/enc", true);
  hq.hqSetEncryptSwitchingFile("/dec", false);
  EXPECT_TRUE(hq.hqIsEncryptSwitchingFile("/enc"));
  EXPECT_TRUE(hq.hqIsEncryptSwitchingFile("/dec"));
  hq.hqReleaseEncryptSwitchingFile("/dec");
  EXPECT_FALSE(hq.hqIsEncryptSwitchingFile("/dec"));
}

TEST(GroupRegistry, HandleNumbersWrap) {
  GroupRegistry hq;
  EXPECT_EQ(hq.hqReserveFileHandle(), 1);
  hq.setHandleCounterForTest(2147483645);
  EXPECT_EQ(hq.hqReserveFileHandle(), 2147483646);
  EXPECT_EQ(hq.hqReserveFileHandle(), 1);
}

}  // namespace
}  // namespace orvo
