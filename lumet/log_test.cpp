#include "lumet/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lumet/file.h"

namespace lumet {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  return lumet::ReadWholeFile(p.string()).value_or("");
}

// Local noon of a calendar date, so date arithmetic never crosses midnight.
Clock::time_point LocalNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumet_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    clock_.Set(LocalNoon(2025, 3, 7));
  }
  void TearDown() override {
    ResetLogForTest();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  FakeClock clock_;
};

TEST(LogLevels, FlagsFromOption) {
  const std::pair<const char*, int> cases[] = {
      {"trace", 15}, {"TRACE", 15}, {"info", 14}, {"warn", 12}, {"Warn", 12},
      {"error", 14}, {"debug", 14}, {"", 14}};
  for (auto [name, want] : cases) EXPECT_EQ(LevelFlagsFor(name), want) << name;
}

TEST_F(LogTest, DayFileMonthFolderAndLineFormat) {
  InitLog(dir_.string(), 14, 0, true, clock_);
  testing::internal::CaptureStdout();
  Info("hello {}", 42);
  std::string echoed = testing::internal::GetCapturedStdout();
  std::string text = ReadFile(dir_ / "202503" / "07.log");
  std::regex line(R"(INFO: 2025/03/07 12:00:00\.000000 log_test\.cpp:\d+: hello 42\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(echoed, text);
}

TEST_F(LogTest, LevelFilteringAndEcho) {
  struct Case {
    int flags;
    Level level;
    bool written;
    bool echoed;
  };
  const Case cases[] = {
      {12, Level::Info, false, false}, {12, Level::Warn, true, true},
      {12, Level::Trace, false, false}, {4, Level::Warn, true, false},
      {0, Level::Error, true, false},  {0, Level::Critical, true, false},
      {15, Level::Trace, true, true},  {14, Level::Trace, false, false},
  };
  for (const auto& c : cases) {
    ResetLogForTest();
    fs::remove_all(dir_);
    InitLog(dir_.string(), c.flags, 0, true, clock_);
    testing::internal::CaptureStdout();
    LogAt(c.level, std::source_location::current(), "probe");
    std::string out = testing::internal::GetCapturedStdout();
    bool written = fs::exists(dir_ / "202503" / "07.log");
    EXPECT_EQ(written, c.written) << c.flags << " level " << int(c.level);
    EXPECT_EQ(!out.empty(), c.echoed) << c.flags << " level " << int(c.level);
  }
}

TEST_F(LogTest, NewDayAndNewMonthNeedNoRotation) {
  clock_.Set(LocalNoon(2025, 3, 31) + std::chrono::hours(11) + std::chrono::minutes(59));
  InitLog(dir_.string(), 6, 0, true, clock_);
  Warn("before midnight");
  clock_.Advance(std::chrono::minutes(2));
  Warn("after midnight");
  EXPECT_NE(ReadFile(dir_ / "202503" / "31.log").find("before midnight"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "202504" / "01.log").find("after midnight"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "202503" / "31.log").find("after midnight"), std::string::npos);
}

TEST_F(LogTest, UnwritableDayFileFallsBackToStdout) {
  InitLog(dir_.string(), 6, 0, true, clock_);
  // A directory where the day file should be makes the open fail.
  fs::create_directories(dir_ / "202503" / "07.log");
  testing::internal::CaptureStdout();
  Error("kept anyway");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kept anyway"), std::string::npos);
}

TEST_F(LogTest, LineHelpers) {
  InitLog(dir_.string(), 6, 0, true, clock_);
  Warnln("Client", "10.0.0.1:5", "requested the packet has size", 1100001u, "is something wrong");
  std::string text = ReadFile(dir_ / "202503" / "07.log");
  EXPECT_NE(text.find(": Client 10.0.0.1:5 requested the packet has size 1100001 is something "
                      "wrong\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(JoinPrint("a", 1, 2, "b", true), "a1 2btrue");
}

TEST_F(LogTest, TruncationPassDeletesOnlyTheWindowAndEmptyMonths) {
  // Day files from 1 Feb to 20 Mar 2025; a pass on 20 Mar with keep days 5
  // deletes 15 Mar back to 7 Mar (nine days).
  auto day = LocalNoon(2025, 2, 1);
  std::vector<std::pair<fs::path, Clock::time_point>> files;
  for (; day <= LocalNoon(2025, 3, 20); day += std::chrono::hours(24)) {
    std::time_t t = std::chrono::system_clock::to_time_t(day);
    std::tm tm{};
    localtime_r(&t, &tm);
    fs::path p = dir_ / fmt::format("{:04d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1) /
                 fmt::format("{:02d}.log", tm.tm_mday);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x\n";
    files.emplace_back(p, day);
  }
  fs::create_directories(dir_ / "202401");  // an empty month folder
  clock_.Set(LocalNoon(2025, 3, 20));
  InitLog(dir_.string(), 4, 5, true, clock_);  // the task runs one pass at once
  ResetLogForTest();                            // waits for the task to stop
  for (auto& [p, d] : files) {
    bool inWindow = d >= LocalNoon(2025, 3, 7) && d <= LocalNoon(2025, 3, 15);
    EXPECT_EQ(fs::exists(p), !inWindow) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ / "202401"));
  EXPECT_TRUE(fs::exists(dir_ / "202502"));
}

TEST_F(LogTest, KeepDaysZeroDeletesNothing) {
  fs::create_directories(dir_ / "202001");
  std::ofstream(dir_ / "202001" / "01.log") << "old\n";
  InitLog(dir_.string(), 4, 0, true, clock_);
  LogTruncatePass();  // a pass with keep days 0 covers no day
  EXPECT_TRUE(fs::exists(dir_ / "202001" / "01.log"));
}

TEST_F(LogTest, SecondInitStopsTheProcess) {
  InitLog(dir_.string(), 4, 0, true, clock_);
  EXPECT_EXIT(InitLog(dir_.string(), 4, 0, true, clock_), ::testing::ExitedWithCode(1),
              "Can't call InitLog multiple time");
}

}  // namespace
}  // namespace lumet
