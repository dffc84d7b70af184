#include "lumet/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lumet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix[] = {"TRAC:", "INFO:", "WARN:", "ERRO:", "CRIT:"};
constexpr int kDefaultFlags = 14;
// A batch gathers this long before it is written, which with the write itself
// stays well inside the 50 ms a line may wait.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
constexpr auto kIdleClose = std::chrono::seconds(1);
// Past this many waiting bytes the logging thread writes them itself: a slow
// disk slows the loggers down instead of growing memory without bound.
constexpr size_t kMaxWaitingBytes = size_t{8} << 20;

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
  // localtime_r takes a process-wide lock; the lines of one second share one
  // conversion.
  thread_local bool cached = false;
  thread_local std::time_t cachedSecs = 0;
  thread_local std::tm cachedTm{};
  if (!cached || secs != cachedSecs) {
    localtime_r(&secs, &cachedTm);
    cachedSecs = secs;
    cached = true;
  }
  lt.tm = cachedTm;
  return lt;
}

// A local date as yyyymmdd.
int DayOf(const std::tm& tm) {
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}
std::string MonthDir(const std::string& base, int day) {
  return fmt::format("{}/{:04d}{:02d}", base, day / 10000, day / 100 % 100);
}
std::string DayFile(const std::string& base, int day) {
  return fmt::format("{}/{:02d}.log", MonthDir(base, day), day % 100);
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Zero-padded decimal, as "{:0<width>d}" gives for a non-negative value but
// without a general format's cost: every line has seven of these.
void AppendPadded(std::string& out, long value, size_t width) {
  fmt::format_int digits(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits.data(), digits.size());
}

// prefix, date (no blank after the prefix, as readers of these logs expect),
// time with microseconds, source base name and line, message, line end.
void FormatLine(std::string& out, Level level, const std::source_location& loc,
                std::string_view msg, const LocalTime& lt) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  out.assign(kPrefix[static_cast<int>(level)]);
  AppendPadded(out, lt.tm.tm_year + 1900, 4);
  out += '/';
  AppendPadded(out, lt.tm.tm_mon + 1, 2);
  out += '/';
  AppendPadded(out, lt.tm.tm_mday, 2);
  out += ' ';
  AppendPadded(out, lt.tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, lt.tm.tm_min, 2);
  out += ':';
  AppendPadded(out, lt.tm.tm_sec, 2);
  out += '.';
  AppendPadded(out, lt.micros, 6);
  out += ' ';
  out += file;
  out += ':';
  AppendPadded(out, loc.line(), 1);
  out += ": ";
  out += msg;
  if (out.back() != '\n') out += '\n';
}

// Lines handed over and not yet written: their text back to back, and where
// each day's lines begin (a batch may cross midnight).
struct Lines {
  std::string text;
  std::vector<std::pair<size_t, int>> days;  // offset in text, day

  void Add(std::string_view line, int day) {
    if (days.empty() || days.back().second != day) days.emplace_back(text.size(), day);
    text.append(line);
  }
  void Clear() {
    text.clear();
    days.clear();
  }
};

// The day file the writer holds open, and the identity it had when opened.
struct OpenDayFile {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // The path still names this file: not removed, moved away or replaced.
  bool StillAt(const std::string& p) const {
    struct stat st {};
    return fd >= 0 && p == path && ::stat(p.c_str(), &st) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
  }
  bool Open(const std::string& base, int day, std::string p) {
    constexpr int kMode = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int f = ::open(p.c_str(), kMode, 0666);
    if (f < 0 && errno == ENOENT) {  // a new month, or its folder was removed
      ::mkdir(MonthDir(base, day).c_str(), 0766);
      f = ::open(p.c_str(), kMode, 0666);
    }
    struct stat st {};
    if (f < 0 || ::fstat(f, &st) != 0) {
      if (f >= 0) ::close(f);
      return false;
    }
    fd = f;
    path = std::move(p);
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The one writer of the process. Lock order: ioMu before qMu. The truncation
// task takes ioMu only to read the settings.
struct Writer {
  std::atomic<bool> initialised{false};
  std::atomic<int> flags{kDefaultFlags};
  std::atomic<Clock*> clock{&RealClock()};

  std::mutex ioMu;  // guards the settings, `file` and `writing`: one batch at a time
  std::string basePath;
  int keepDays = 0;
  bool deleteWholeFiles = false;
  OpenDayFile file;
  Lines writing;

  std::mutex qMu;  // guards waiting, stopWriter, hold
  std::condition_variable qCv;
  Lines waiting;
  bool stopWriter = false;
  bool hold = false;
  std::thread writer;

  std::mutex taskMu;  // guards stopTask and the task's wait
  std::condition_variable taskCv;
  bool stopTask = false;
  std::thread task;
};

Writer& W() {
  static Writer* w = new Writer();  // never destroyed: threads may log at exit
  return *w;
}

// Appends one day's lines to its file, opening the file anew when the day
// changed or the path no longer names the open file.
bool AppendToDay(Writer& w, int day, std::string_view text) {
  std::string path = DayFile(w.basePath, day);
  if (!w.file.StillAt(path)) {
    w.file.Close();
    if (!w.file.Open(w.basePath, day, std::move(path))) return false;
  }
  if (WriteAll(w.file.fd, text)) return true;
  w.file.Close();  // the next batch tries a fresh open
  return false;
}

// Writes every waiting line. Any thread may drain; ioMu keeps batches whole
// and in the order they were taken.
void Drain(Writer& w) {
  std::lock_guard io(w.ioMu);
  {
    std::lock_guard lk(w.qMu);
    std::swap(w.waiting, w.writing);
  }
  const Lines& b = w.writing;
  const bool echo = w.flags & kLogEchoBit;
  for (size_t i = 0; i < b.days.size(); ++i) {
    const size_t from = b.days[i].first;
    const size_t to = i + 1 < b.days.size() ? b.days[i + 1].first : b.text.size();
    std::string_view part(b.text.data() + from, to - from);
    if (echo) WriteStdout(part);
    // A day file that cannot be written must not cost the lines or the process.
    if (!AppendToDay(w, b.days[i].second, part) && !echo) WriteStdout(part);
  }
  w.writing.Clear();
}

// The stop signals are taken by one thread only, the one waiting for them
// (see FlushLogOnStopSignals); the logging threads leave them to it.
void SetStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(how, &set, nullptr);
}

void WriterLoop(Writer& w) {
  SetStopSignals(SIG_BLOCK);
  std::unique_lock lk(w.qMu);
  auto ready = [&] { return w.stopWriter || (!w.waiting.text.empty() && !w.hold); };
  while (!w.stopWriter) {
    if (!w.qCv.wait_for(lk, kIdleClose, ready)) {
      lk.unlock();
      {
        std::lock_guard io(w.ioMu);
        w.file.Close();
        w.writing = Lines();  // a burst's buffer need not outlive it
      }
      lk.lock();
      w.qCv.wait(lk, ready);
      continue;
    }
    if (w.stopWriter) break;
    w.qCv.wait_for(lk, kGatherTime, [&] { return w.stopWriter; });
    lk.unlock();
    Drain(w);
    lk.lock();
  }
}

void TruncateTask() {
  SetStopSignals(SIG_BLOCK);
  Writer& w = W();
  for (;;) {
    LogTruncatePass();
    std::unique_lock lk(w.taskMu);
    if (w.taskCv.wait_for(lk, std::chrono::hours(12), [&] { return w.stopTask; })) return;
  }
}

// Stop signals reach a thread through this pipe: writing lines takes locks,
// which a signal handler must not.
int stopPipe[2] = {-1, -1};
// Two stop signals may be handled by two threads at once: a lock-free atomic
// (safe in a signal handler) lets exactly one of them be the first.
std::atomic<int> stopSignalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int sig) {
  const int saved = errno;
  if (stopSignalled.exchange(1)) {
    // A second stop signal while the lines are written (to a standard output
    // nobody reads, say) ends the process at once, as it did before logging
    // caught the signal. The signal is blocked in its handler, so it takes
    // its default action as soon as the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
    return;
  }
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &b, 1);
  errno = saved;
}

void AwaitStopSignal() {
  SetStopSignals(SIG_UNBLOCK);
  // poll before the read: runtimes that defer a signal handler to a safe
  // point (ThreadSanitizer's) run it during a wait like poll, not during a
  // plain read, which would then wait for ever.
  pollfd p{stopPipe[0], POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  unsigned char b = 0;
  ssize_t n;
  while ((n = ::read(stopPipe[0], &b, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return;
  FlushLog();
  const int sig = b;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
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
  bool again;
  {
    std::lock_guard io(w.ioMu);
    again = w.initialised;
    if (!again) {
      ::mkdir(dir.c_str(), 0766);
      w.basePath = dir;
      w.flags = flags;
      w.keepDays = keepDays;
      w.deleteWholeFiles = deleteWholeFiles;
      w.clock = &clock;
      w.initialised = true;
    }
  }
  if (again) {
    std::fprintf(stderr, "Can't call InitLog multiple time\n");
    std::fflush(stderr);
    std::exit(1);
  }
  {
    std::lock_guard lk(w.qMu);
    w.stopWriter = false;
  }
  w.writer = std::thread(WriterLoop, std::ref(w));
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(FlushLog); });
  {
    std::lock_guard lk(w.taskMu);
    w.stopTask = false;
  }
  if (keepDays > 0) w.task = std::thread(TruncateTask);
}

void FlushLog() {
  Writer& w = W();
  if (w.initialised) Drain(w);
}

void FlushLogOnStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
    // The calling thread and every thread it starts later leave the stop
    // signals to the waiting thread, which waits for them in poll: a signal
    // caught by a thread inside a long system call of its own (accept, say)
    // could otherwise be held back by a runtime that defers handlers there.
    // Programs started through util::Run get an empty mask of their own.
    SetStopSignals(SIG_BLOCK);
    std::thread(AwaitStopSignal).detach();
    for (int sig : {SIGTERM, SIGINT}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = OnStopSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

void ResetLogForTest() {
  Writer& w = W();
  {
    std::lock_guard lk(w.taskMu);
    w.stopTask = true;
  }
  w.taskCv.notify_all();
  if (w.task.joinable()) w.task.join();
  {
    std::lock_guard lk(w.qMu);
    w.stopWriter = true;
    w.hold = false;
  }
  w.qCv.notify_all();
  if (w.writer.joinable()) w.writer.join();
  FlushLog();
  std::lock_guard io(w.ioMu);
  w.file.Close();
  w.initialised = false;
  w.flags = kDefaultFlags;
  w.basePath.clear();
  w.keepDays = 0;
  w.clock = &RealClock();
}

void HoldLogWriterForTest(bool hold) {
  Writer& w = W();
  {
    std::lock_guard lk(w.qMu);
    w.hold = hold;
  }
  w.qCv.notify_all();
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
  const LocalTime lt = ToLocal(w.clock.load()->Now());
  thread_local std::string line;
  FormatLine(line, level, loc, message, lt);
  if (!w.initialised) {
    WriteStdout(line);
    return;
  }
  bool wake, writeNow = level >= Level::Error;
  {
    std::lock_guard lk(w.qMu);
    wake = w.waiting.text.empty();
    w.waiting.Add(line, DayOf(lt.tm));
    writeNow = writeNow || w.waiting.text.size() >= kMaxWaitingBytes;
  }
  if (wake) w.qCv.notify_one();
  if (writeNow) Drain(w);
}

void LogTruncatePass() {
  Writer& w = W();
  std::string base;
  int keepDays;
  bool wholeFiles;
  Clock* clock;
  {
    std::lock_guard io(w.ioMu);
    base = w.basePath;
    keepDays = w.keepDays;
    wholeFiles = w.deleteWholeFiles;
    clock = w.clock;
  }
  Trace("logTruncate started, keepDays={} noKeepAnyLog={}\n", keepDays, wholeFiles);
  auto day = clock->Now() - std::chrono::hours(24) * keepDays;
  for (int i = 0; i < 2 * keepDays - 1; ++i, day -= std::chrono::hours(24)) {
    std::string path = DayFile(base, DayOf(ToLocal(day).tm));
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
