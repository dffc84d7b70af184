// Logging: five level loggers sharing one writer.
//
// Every line goes to <dir>/<YYYYMM>/<DD>.log of the local date in its time
// stamp and, when the echo bit is set, to standard output. A background task
// deletes day files older than the kept number of days. Before InitLog, lines
// go to standard output only.
//
// The calling thread only formats a line and hands it over; one writer
// appends the waiting lines in batches to the day file, which it keeps open
// while lines keep coming and closes after a second without any. Before each
// batch it checks (one stat) that the path still names the open file, so a
// day file removed, moved or replaced, or a new day, gets a new file and no
// line is swallowed. What a caller may rely on:
//   - lines of one thread keep their order, in the file and in the echo;
//   - an error or critical line, and every line handed over before it, is
//     written (file and echo) when the call returns;
//   - any other line is written within 50 ms;
//   - FlushLog, a normal exit, and SIGTERM/SIGINT once FlushLogOnStopSignals
//     has run, write every waiting line.
//
// Call sites name the level and pass a fmt format; the source file and line
// of the call are captured automatically:
//   lumet::Info("connected from {}", addr);
//   lumet::Errorln("Client", addr, "seems seeking the server, and we ignore it");
// The logging calls, FlushLog and LogTruncatePass are safe from any thread.
// InitLog, FlushLogOnStopSignals and the ...ForTest calls belong to the
// start (or a test's set-up) and are not meant to race with each other.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "lumet/clock.h"
#include "lumet/status.h"

namespace lumet {

enum class Level { Trace = 0, Info = 1, Warn = 2, Error = 3, Critical = 4 };

constexpr int kLogTraceBit = 1;
constexpr int kLogInfoBit = 2;
constexpr int kLogWarnBit = 4;
constexpr int kLogEchoBit = 8;

// Level flags for a -level value: trace 15, info 14, warn 12 (any letter
// case); anything else 14.
int LevelFlagsFor(std::string_view name);
// "trace", "info" or "warn" for the flags LevelFlagsFor gives.
std::string LevelNameFor(int flags);

// Starts logging. The directory is created (one level, 0766). keepDays > 0
// starts the truncation task. A second call stops the process with
// "Can't call InitLog multiple time".
void InitLog(const std::string& dir, int flags, int keepDays, bool deleteWholeFiles,
             Clock& clock = RealClock());
// Writes every line handed over so far before it returns.
void FlushLog();
// On SIGTERM and SIGINT: writes every waiting line, then lets the signal take
// its default action, so the process ends as it would have without logging.
// A second stop signal while the lines are written ends the process at once.
// A signal ignored when this is called stays ignored. Call once, from main.
void FlushLogOnStopSignals();

// Writes what is waiting, stops the writer and the truncation task and
// returns to the state before InitLog (tests, benchmarks).
void ResetLogForTest();
// While held, the background writer leaves lines waiting; FlushLog, error
// lines, exit and stop signals still write them (tests of those paths).
void HoldLogWriterForTest(bool hold);
bool LogEnabled(Level level);
int LogFlags();

// One truncation pass over the day files (exposed so tests can run it for a
// chosen date without waiting for the task).
void LogTruncatePass();

// Writes one line at a level with an explicit source location.
void LogAt(Level level, const std::source_location& loc, std::string_view message);

// A format string together with the location of the code that passed it.
struct FmtLoc {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FmtLoc(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

template <class... Args>
std::string Sprintf(std::string_view f, const Args&... args) {
  return fmt::vformat(f, fmt::make_format_args(args...));
}

template <class... Args>
void Logf(Level level, const std::source_location& loc, std::string_view f, const Args&... args) {
  if (!LogEnabled(level)) return;
  LogAt(level, loc, Sprintf(f, args...));
}

template <class... Args>
void Trace(FmtLoc f, const Args&... a) { Logf(Level::Trace, f.loc, f.fmt, a...); }
template <class... Args>
void Info(FmtLoc f, const Args&... a) { Logf(Level::Info, f.loc, f.fmt, a...); }
template <class... Args>
void Warn(FmtLoc f, const Args&... a) { Logf(Level::Warn, f.loc, f.fmt, a...); }
template <class... Args>
void Error(FmtLoc f, const Args&... a) { Logf(Level::Error, f.loc, f.fmt, a...); }
template <class... Args>
void Critical(FmtLoc f, const Args&... a) { Logf(Level::Critical, f.loc, f.fmt, a...); }

// Items joined by single spaces, ending with a line end.
template <class... Args>
std::string JoinLn(const Args&... items) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += fmt::format("{}", items)), ...);
  out += '\n';
  return out;
}
// Items concatenated, with a space between two adjacent items when neither is
// a text.
template <class... Args>
std::string JoinPrint(const Args&... items) {
  std::string out;
  bool prevText = true;
  auto add = [&](const auto& item) {
    constexpr bool isText =
        std::is_convertible_v<std::decay_t<decltype(item)>, std::string_view>;
    if (!out.empty() && !isText && !prevText) out += ' ';
    out += fmt::format("{}", item);
    prevText = isText;
  };
  (add(items), ...);
  return out;
}

// Line output: lumet::Errorln("Client", addr, "is something wrong");
#define LUMET_LN_LOGGER(Name, Lvl)                                                   \
  template <class... Args>                                                           \
  struct Name {                                                                      \
    explicit Name(const Args&... items,                                              \
                  std::source_location loc = std::source_location::current()) {     \
      if (LogEnabled(Lvl)) LogAt(Lvl, loc, JoinLn(items...));                        \
    }                                                                                \
  };                                                                                 \
  template <class... Args>                                                           \
  Name(const Args&...) -> Name<Args...>;
LUMET_LN_LOGGER(Traceln, Level::Trace)
LUMET_LN_LOGGER(Infoln, Level::Info)
LUMET_LN_LOGGER(Warnln, Level::Warn)
LUMET_LN_LOGGER(Errorln, Level::Error)
LUMET_LN_LOGGER(Criticalln, Level::Critical)
#undef LUMET_LN_LOGGER

// Plain output (items concatenated as JoinPrint does).
template <class... Args>
struct Infoprint {
  explicit Infoprint(const Args&... items,
                     std::source_location loc = std::source_location::current()) {
    if (LogEnabled(Level::Info)) LogAt(Level::Info, loc, JoinPrint(items...));
  }
};
template <class... Args>
Infoprint(const Args&...) -> Infoprint<Args...>;

}  // namespace lumet
