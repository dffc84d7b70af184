// Helper process for the logging tests: hands 10000 info lines to the writer
// while it is held, so all of them are still waiting, and then ends as its
// second argument says: "term" or "int" (that signal, sent to itself) or
// "return" (main returns). With "wait" it echoes the lines too, writes
// "ready" to standard error and waits for the test's signals.
//
//   lumet_log_test_child <log dir> term|int|return|wait
#include <signal.h>
#include <unistd.h>

#include <string>

#include "lumet/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string how = argv[2];
  int flags = lumet::kLogInfoBit | lumet::kLogWarnBit;
  if (how == "wait") flags |= lumet::kLogEchoBit;
  lumet::InitLog(argv[1], flags, 0, true);
  lumet::FlushLogOnStopSignals();
  lumet::HoldLogWriterForTest(true);
  for (int i = 0; i < 10000; ++i) lumet::Info("line {}", i);
  if (how == "return") return 0;
  if (how == "wait") {
    [[maybe_unused]] ssize_t n = ::write(2, "ready\n", 6);
  } else {
    ::kill(::getpid(), how == "term" ? SIGTERM : SIGINT);
  }
  for (;;) ::pause();
}
