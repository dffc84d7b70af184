/*
 * Drives the logger through its public calls and checks what lands in the day files on disk and on
 * standard output. The fixture gives a test its own temporary folder and a fake clock, so paths
 * and time stamps are known in advance. The logger is one per process and refuses a second
 * InitLog, so tests that loop over cases call ResetLogForTest before starting it again. Lines are
 * written in the background, so a test flushes, or relies on an error line's immediate write,
 * before it reads. Stop signals and normal exit are tried in a spawned child program, because the
 * signal ends the process that gets it.
 */
#include "lumet/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "lumet/file.h"
#include "testsupport/files.h"

namespace lumet {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives an empty text, so a missing day file shows up as a failed
// comparison in the test.
std::string ReadFile(const fs::path& p) {
  return lumet::ReadWholeFile(p.string()).value_or("");
}

// Local noon of a calendar date, so date arithmetic never crosses midnight.
Clock::time_point LocalNoon(int y, int m, int d) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 7 March 2025 is stored as 125, 2, 7.
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  // -1 leaves it to mktime to find out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("lumet_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    clock_.Set(LocalNoon(2025, 3, 7));
  }
  void TearDown() override {
    // The reset comes first: it joins the logger's threads, closes the day file and points the
    // logger back at the real clock. Without it the logger would keep a pointer to clock_ after
    // the fixture is gone.
    ResetLogForTest();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  FakeClock clock_;
};

TEST(LogLevels, FlagsFromOption) {
  // The values are sums of the level and echo bits: 12 is warn 4 plus echo 8, 14 adds info 2, 15
  // adds trace 1. A name that is not recognised, such as "error", gets the default 14.
  const std::pair<const char*, int> cases[] = {
      {"trace", 15}, {"TRACE", 15}, {"info", 14}, {"warn", 12}, {"Warn", 12},
      {"error", 14}, {"debug", 14}, {"", 14}};
  for (auto [name, want] : cases) EXPECT_EQ(LevelFlagsFor(name), want) << name;
}

TEST_F(LogTest, DayFileMonthFolderAndLineFormat) {
  InitLog(dir_.string(), 14, 0, true, clock_);
  // Capture starts before the line is logged, since the background writer may echo it before
  // FlushLog is reached.
  testing::internal::CaptureStdout();
  Info("hello {}", 42);
  // If the background writer already took the line, the flush waits on ioMu until that batch is
  // finished, so file and echo are complete either way.
  FlushLog();
  std::string echoed = testing::internal::GetCapturedStdout();
  std::string text = ReadFile(dir_ / "202503" / "07.log");
  // The date follows the prefix with no blank between them.
  std::regex line(R"(INFO:2025/03/07 12:00:00\.000000 log_test\.cpp:\d+: hello 42\n)");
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
  // Flags 4 lack the echo bit, so the line reaches the file alone. Flags 0 show that error and
  // critical lines pass whatever the level bits say.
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
    FlushLog();
    std::string out = testing::internal::GetCapturedStdout();
    // A day file is opened only for a batch that has lines, so a filtered line leaves no file
    // behind.
    bool written = fs::exists(dir_ / "202503" / "07.log");
    EXPECT_EQ(written, c.written) << c.flags << " level " << int(c.level);
    EXPECT_EQ(!out.empty(), c.echoed) << c.flags << " level " << int(c.level);
  }
}

TEST_F(LogTest, NewDayAndNewMonthNeedNoRotation) {
  // The two lines are written in one batch or in two, the first one keeping
  // the old day's file open.
  for (bool oneBatch : {true, false}) {
    ResetLogForTest();
    fs::remove_all(dir_);
    // Noon plus 11:59 is 23:59 on 31 March; the two-minute advance below leads to 00:01 on 1
    // April, a new day and a new month folder.
    clock_.Set(LocalNoon(2025, 3, 31) + std::chrono::hours(11) + std::chrono::minutes(59));
    InitLog(dir_.string(), 6, 0, true, clock_);
    Warn("before midnight");
    // Without this flush both lines can wait together, and the batch is split at the offset where
    // the second day starts. With it, the second write finds that the path has changed and opens
    // another file.
    if (!oneBatch) FlushLog();
    // A line gets its day when it is logged, not when it is written, so moving the clock does not
    // shift the first line.
    clock_.Advance(std::chrono::minutes(2));
    Warn("after midnight");
    FlushLog();
    std::string old = ReadFile(dir_ / "202503" / "31.log");
    EXPECT_NE(old.find("before midnight"), std::string::npos) << oneBatch;
    EXPECT_EQ(old.find("after midnight"), std::string::npos) << oneBatch;
    EXPECT_NE(ReadFile(dir_ / "202504" / "01.log").find("after midnight"), std::string::npos)
        << oneBatch;
  }
}

TEST_F(LogTest, DayFileTakenAwayUnderTheWriterIsWrittenAgain) {
  const fs::path day = dir_ / "202503" / "07.log";
  const fs::path aside = dir_ / "aside.log";
  struct Case {
    const char* name;
    std::function<void()> takeAway;
    std::string wantAtPath;   // before the line logged afterwards
    std::string wantAside;    // empty: no such file
  };
  // In the "moved away" case the open descriptor still leads to the moved file. Were the path not
  // checked before a batch, "second" would end up in aside.log, and its last message would no
  // longer be "first".
  const Case cases[] = {
      {"removed", [&] { fs::remove(day); }, "", ""},
      {"moved away", [&] { fs::rename(day, aside); }, "", "first\n"},
      {"replaced",
       [&] {
         std::ofstream(aside) << "other\n";
         fs::rename(aside, day);
       },
       "other\n", ""},
      // keep days 5 on 20 March deletes 7 March, and the month folder left
      // empty with it.
      {"removed by the truncation task",
       [&] {
         clock_.Set(LocalNoon(2025, 3, 20));
         LogTruncatePass();
         // A failed ASSERT returns from this lambda only; the loop over the cases carries on.
         ASSERT_FALSE(fs::exists(day));
         // Back to 7 March, so that "second" belongs to the same path that was just deleted.
         clock_.Set(LocalNoon(2025, 3, 7));
       },
       "", ""},
  };
  // Cuts the text after the last ": ", so "WARN:... log_test.cpp:832: first\n" becomes "first\n".
  // In a text of several lines this is the message of the last one.
  auto message = [](const std::string& line) {
    size_t at = line.rfind(": ");
    return at == std::string::npos ? line : line.substr(at + 2);
  };
  for (const auto& c : cases) {
    ResetLogForTest();
    fs::remove_all(dir_);
    clock_.Set(LocalNoon(2025, 3, 7));
    // Keep days 5 also starts the truncation task. A pass dated 7 March covers 2 March back to 22
    // February and so spares the day file used here.
    InitLog(dir_.string(), 6, 5, true, clock_);
    Warn("first");
    FlushLog();  // the writer now holds the day file open
    ASSERT_TRUE(fs::exists(day)) << c.name;
    c.takeAway();
    Warn("second");
    FlushLog();
    std::string text = ReadFile(day);
    // For "replaced", the first six characters must still be "other\n": the new line is appended
    // to the file found at the path, which is not truncated.
    EXPECT_EQ(text.substr(0, c.wantAtPath.size()), c.wantAtPath) << c.name;
    EXPECT_EQ(message(text.substr(c.wantAtPath.size())), "second\n") << c.name << ": " << text;
    if (c.wantAside.empty()) {
      EXPECT_FALSE(fs::exists(aside)) << c.name;
    } else {
      EXPECT_EQ(message(ReadFile(aside)), c.wantAside) << c.name;
    }
  }
}

TEST_F(LogTest, ErrorAndCriticalLinesAreInTheFileWhenTheCallReturns) {
  for (Level level : {Level::Error, Level::Critical}) {
    ResetLogForTest();
    fs::remove_all(dir_);
    InitLog(dir_.string(), 6, 0, true, clock_);
    HoldLogWriterForTest(true);  // only the call itself can write
    Info("waiting before");
    LogAt(level, std::source_location::current(), "urgent");
    // No FlushLog before this read: the error call has to drain the queue on its own thread, which
    // the hold does not prevent.
    std::string text = ReadFile(dir_ / "202503" / "07.log");
    size_t before = text.find(": waiting before\n"), urgent = text.find(": urgent\n");
    EXPECT_NE(urgent, std::string::npos) << int(level) << ": " << text;
    // If the earlier line is missing, find gives npos, the largest size_t, and this check fails
    // too.
    EXPECT_LT(before, urgent) << int(level) << ": " << text;
  }
}

TEST_F(LogTest, LinesFromEightThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 8, kLines = 2000;
  InitLog(dir_.string(), 6, 0, true, clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Lines of differing lengths, so a torn or interleaved line shows.
      for (int i = 0; i < kLines; ++i) Info("thread {} line {} {}", t, i, std::string(i % 97, 'x'));
    });
  }
  // All threads are joined before the flush, so every line has been handed over by then.
  for (auto& t : threads) t.join();
  FlushLog();
  std::istringstream in(ReadFile(dir_ / "202503" / "07.log"));
  const std::regex shape(
      R"(INFO:2025/03/07 12:00:00\.000000 log_test\.cpp:\d+: thread (\d) line (\d+) (x*))");
  std::vector<int> next(kThreads, 0);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(m[3].length(), i % 97) << line;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST_F(LogTest, WaitingLinesAreWrittenAtStopSignalsAndExit) {
  struct Case {
    const char* how;
    int signal;  // 0: a normal exit with status 0
  };
  const Case cases[] = {{"term", SIGTERM}, {"int", SIGINT}, {"return", 0}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    std::string dir = dir_.string();
    char* argv[] = {const_cast<char*>(LOG_TEST_CHILD), dir.data(), const_cast<char*>(c.how),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, LOG_TEST_CHILD, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The wait status tells death by a signal from an exit code, so a child that left with 128 +
    // 15 = 143 would fail the SIGTERM case.
    if (c.signal) {
      // The process still ends by the signal, as it did before logging caught it.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.how << " " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.how << " " << status;
    }
    // All day files together, in case the run crossed midnight.
    std::istringstream in(testsupport::ReadTree(dir_));
    const std::regex shape(R"(INFO:\S+ \S+ log_test_child\.cpp:\d+: line (\d+))");
    int next = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << c.how << ": " << line;
      ASSERT_EQ(std::stoi(m[1]), next) << c.how;
      ++next;
    }
    // The sequence check above cannot notice lines missing at the end; the total does.
    EXPECT_EQ(next, 10000) << c.how;
  }
}

TEST_F(LogTest, SecondStopSignalEndsAProcessStuckWritingItsLines) {
  // The child echoes its waiting lines to a pipe nobody reads, so writing
  // them after the first signal blocks once the pipe is full.
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string dir = dir_.string();
  char* argv[] = {const_cast<char*>(LOG_TEST_CHILD), dir.data(), const_cast<char*>("wait"),
                  nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, LOG_TEST_CHILD, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  std::string said;
  char buf[64];
  ssize_t n;
  // The text may arrive in pieces, so it is collected until the word is complete. The parent has
  // closed its own write ends, so if the child dies early, read returns 0 instead of blocking.
  while (said.find("ready\n") == std::string::npos && (n = ::read(err[0], buf, sizeof buf)) > 0)
    said.append(buf, static_cast<size_t>(n));
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
  // Two different signals, so the second is not merged into a pending first;
  // the lower-numbered one may be handled first.
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGINT);
  int status = 0;
  // The read end of out stays open until the child is gone; closing it sooner would make the
  // child's write fail rather than block.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT))
      << status;
  ::close(out[0]);
  ::close(err[0]);
}

TEST_F(LogTest, UnwritableDayFileFallsBackToStdout) {
  InitLog(dir_.string(), 6, 0, true, clock_);
  // A directory where the day file should be makes the open fail.
  fs::create_directories(dir_ / "202503" / "07.log");
  testing::internal::CaptureStdout();
  // Flags 6 have no echo bit, so the text can reach standard output only through the fallback, and
  // an error line is handled before the call returns.
  Error("kept anyway");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kept anyway"), std::string::npos);
}

TEST_F(LogTest, LineHelpers) {
  InitLog(dir_.string(), 6, 0, true, clock_);
  Warnln("Client", "10.0.0.1:5", "requested the packet has size", 1100001u, "is something wrong");
  FlushLog();
  std::string text = ReadFile(dir_ / "202503" / "07.log");
  EXPECT_NE(text.find(": Client 10.0.0.1:5 requested the packet has size 1100001 is something "
                      "wrong\n"),
            std::string::npos)
      << text;
  // A space goes only between 1 and 2, the one pair of neighbours where neither is a text; true
  // follows "b" directly.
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
  // The task looks at the stop flag only after a pass, and the reset joins it before clearing the
  // settings, so one full pass is done even if the stop comes first.
  ResetLogForTest();                            // waits for the task to stop
  for (auto& [p, d] : files) {
    bool inWindow = d >= LocalNoon(2025, 3, 7) && d <= LocalNoon(2025, 3, 15);
    // Files on both sides of the window must survive: 16 March and later are still kept, and 6
    // March and earlier lie beyond the reach of one pass.
    EXPECT_EQ(fs::exists(p), !inWindow) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ / "202401"));
  EXPECT_TRUE(fs::exists(dir_ / "202502"));
}

TEST_F(LogTest, KeepDaysZeroDeletesNothing) {
  fs::create_directories(dir_ / "202001");
  std::ofstream(dir_ / "202001" / "01.log") << "old\n";
  InitLog(dir_.string(), 4, 0, true, clock_);
  // The loop bound is 2 * 0 - 1 = -1, so its body does not run, and the month folder stays because
  // it is not empty.
  LogTruncatePass();  // a pass with keep days 0 covers no day
  EXPECT_TRUE(fs::exists(dir_ / "202001" / "01.log"));
}

TEST_F(LogTest, SecondInitStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the writer thread runs
  InitLog(dir_.string(), 4, 0, true, clock_);
  // InitLog gives up ioMu before it calls std::exit, which matters because the FlushLog run at
  // exit takes the same lock.
  EXPECT_EXIT(InitLog(dir_.string(), 4, 0, true, clock_), ::testing::ExitedWithCode(1),
              "Can't call InitLog multiple time");
}

}  // namespace
}  // namespace lumet
