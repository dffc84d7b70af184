#include "lumet/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

namespace lumet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix[] = {"TRAC: ", "INFO: ", "WARN: ", "ERRO: ", "CRIT: "};
constexpr int kDefaultFlags = 14;

struct LocalTime {
  std::tm tm{};
  long micros = 0;
};

LocalTime ToLocal(Clock::time_point t) {
  LocalTime lt;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  lt.micros = static_cast<long>(us % 1000000);
  if (lt.micros < 0) {
    lt.micros += 1000000;
    --secs;
  }
  localtime_r(&secs, &lt.tm);
  return lt;
}

std::string MonthDir(const std::string& base, const std::tm& tm) {
  return fmt::format("{}/{:04d}{:02d}", base, tm.tm_year + 1900, tm.tm_mon + 1);
}
std::string DayFile(const std::string& base, const std::tm& tm) {
  return fmt::format("{}/{:02d}.log", MonthDir(base, tm), tm.tm_mday);
}

void WriteStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The one writer of the process. `mu` serialises lines (file and echo);
// the truncation task never takes it.
struct Writer {
  std::mutex mu;
  bool initialised = false;
  std::string basePath;
  std::atomic<int> flags{kDefaultFlags};
  int keepDays = 0;
  bool deleteWholeFiles = false;
  Clock* clock = &RealClock();

  std::mutex taskMu;  // guards stopTask and the task's wait
  std::condition_variable taskCv;
  bool stopTask = false;
  std::thread task;
};

Writer& W() {
  static Writer* w = new Writer();  // never destroyed: threads may log at exit
  return *w;
}

std::string FormatLine(Level level, const std::source_location& loc, std::string_view msg,
                       const LocalTime& lt) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = fmt::format("{}{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} {}:{}: {}",
                                 kPrefix[static_cast<int>(level)], lt.tm.tm_year + 1900,
                                 lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                 lt.tm.tm_sec, lt.micros, file, loc.line(), msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

bool AppendToFile(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const char* p = line.data();
  size_t left = line.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

void TruncateTask() {
  Writer& w = W();
  for (;;) {
    LogTruncatePass();
    std::unique_lock lk(w.taskMu);
    if (w.taskCv.wait_for(lk, std::chrono::hours(12), [&] { return w.stopTask; })) return;
  }
}

}  // namespace

int LevelFlagsFor(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return 15;
  if (lower == "warn") return 12;
  return kDefaultFlags;
}

std::string LevelNameFor(int flags) {
  if (flags & kLogTraceBit) return "trace";
  if (flags & kLogInfoBit) return "info";
  return "warn";
}

void InitLog(const std::string& dir, int flags, int keepDays, bool deleteWholeFiles,
             Clock& clock) {
  Writer& w = W();
  {
    std::lock_guard lk(w.mu);
    if (w.initialised) {
      std::fprintf(stderr, "Can't call InitLog multiple time\n");
      std::fflush(stderr);
      std::exit(1);
    }
    ::mkdir(dir.c_str(), 0766);
    w.basePath = dir;
    w.flags = flags;
    w.keepDays = keepDays;
    w.deleteWholeFiles = deleteWholeFiles;
    w.clock = &clock;
    w.initialised = true;
    w.stopTask = false;
  }
  if (keepDays > 0) w.task = std::thread(TruncateTask);
}

void ResetLogForTest() {
  Writer& w = W();
  {
    std::lock_guard lk(w.taskMu);
    w.stopTask = true;
  }
  w.taskCv.notify_all();
  if (w.task.joinable()) w.task.join();
  std::lock_guard lk(w.mu);
  w.initialised = false;
  w.flags = kDefaultFlags;
  w.basePath.clear();
  w.keepDays = 0;
  w.clock = &RealClock();
}

int LogFlags() { return W().flags; }

bool LogEnabled(Level level) {
  switch (level) {
    case Level::Trace: return W().flags & kLogTraceBit;
    case Level::Info: return W().flags & kLogInfoBit;
    case Level::Warn: return W().flags & kLogWarnBit;
    default: return true;
  }
}

void LogAt(Level level, const std::source_location& loc, std::string_view message) {
  if (!LogEnabled(level)) return;
  Writer& w = W();
  std::lock_guard lk(w.mu);
  LocalTime lt = ToLocal(w.clock->Now());
  std::string line = FormatLine(level, loc, message, lt);
  if (!w.initialised) {
    WriteStdout(line);
    return;
  }
  bool echoed = false;
  if (w.flags & kLogEchoBit) {
    WriteStdout(line);
    echoed = true;
  }
  ::mkdir(MonthDir(w.basePath, lt.tm).c_str(), 0766);
  // A day file that cannot be written must not cost the line or the process.
  if (!AppendToFile(DayFile(w.basePath, lt.tm), line) && !echoed) WriteStdout(line);
}

void LogTruncatePass() {
  Writer& w = W();
  std::string base;
  int keepDays;
  bool wholeFiles;
  Clock* clock;
  {
    std::lock_guard lk(w.mu);
    base = w.basePath;
    keepDays = w.keepDays;
    wholeFiles = w.deleteWholeFiles;
    clock = w.clock;
  }
  Trace("logTruncate started, keepDays={} noKeepAnyLog={}\n", keepDays, wholeFiles);
  auto day = clock->Now() - std::chrono::hours(24) * keepDays;
  for (int i = 0; i < 2 * keepDays - 1; ++i, day -= std::chrono::hours(24)) {
    std::string path = DayFile(base, ToLocal(day).tm);
    Trace("checking for log file delete, {}\n", path);
    std::error_code ec;
    if (fs::exists(path, ec) && fs::remove(path, ec)) Info("log file deleted, {}\n", path);
  }
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) {
    Warn("Can't check the log folder '{}' due to cleansing the empty previous log folders. {}",
         base, ec.message());
    return;
  }
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2) && fs::is_empty(entry.path(), e2)) fs::remove(entry.path(), e2);
  }
}

}  // namespace lumet
