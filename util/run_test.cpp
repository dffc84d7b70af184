/*
 * Runs real programs such as printf, ls, sh and cat through Run and compares the captured streams
 * and status, so these must be on PATH. The path and environment helpers are checked alongside,
 * the latter through a child shell that prints what it received.
 */
#include "util/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace util {
namespace {

TEST(Run, ArgumentsReachTheProgramUnchanged) {
  // Each argument stays one argv entry: nothing is split, globbed or expanded.
  const std::vector<std::string> args = {"a b", "$(touch /tmp/x)", "*", "'q'", "-n", ""};
  // printf reuses its format while arguments remain, so each entry gets its own brackets and the
  // empty one shows as "[]".
  std::vector<std::string> argv = {"printf", "[%s]"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = util::Run(argv);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "[a b][$(touch /tmp/x)][*]['q'][-n][]");
  EXPECT_EQ(r->err, "");
}

TEST(Run, ExitStatusAndStandardError) {
  auto r = util::Run({"ls", "/nonexistent-orvo-run-test"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NE(r->status, 0);
  EXPECT_NE(r->err.find("nonexistent-orvo-run-test"), std::string::npos) << r->err;

  // $$ is the shell's own process id, so the shell itself dies by the signal.
  auto killed = util::Run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->status, 128 + SIGTERM);
}

TEST(Run, MissingProgramIsAnError) {
  auto r = util::Run({"orvo-no-such-program-xyz"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("fail to run orvo-no-such-program-xyz, ", 0), 0u) << r.message();
  EXPECT_FALSE(util::Run({}).ok());
}

TEST(Run, LargeOutputOnBothStreams) {
  // More than a pipe holds on each stream at once.
  auto r = util::Run({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

TEST(Run, NoDescriptorLeaksIntoTheChild) {
  // Deliberately without O_CLOEXEC, and well above what ls opens itself.
  int first = ::open("/dev/null", O_RDONLY);
  int fd = ::dup2(first, 57);
  ::close(first);
  ASSERT_EQ(fd, 57);
  // Here ls lists its own descriptors, one per line because its output is a pipe, so a leaked 57
  // would appear as "57\n".
  auto r = util::Run({"ls", "/proc/self/fd"});
  ::close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.find("57\n"), std::string::npos) << r->out;
}

TEST(Run, StandardInputIsEmpty) {
  // Without arguments cat copies standard input until its end, so an inherited terminal would make
  // this wait.
  auto r = util::Run({"cat"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
}

TEST(Run, Environment) {
  ::setenv("ORVO_RUN_TEST_DROP", "1", 1);
  auto env = EnvWith({"ORVO_RUN_TEST_DROP"}, {"ORVO_RUN_TEST_ADD=yes"});
  auto r = util::Run({"sh", "-c", "echo ${ORVO_RUN_TEST_DROP:-none} $ORVO_RUN_TEST_ADD"}, &env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "none yes\n");
}

TEST(PathArg, NeverAnOption) {
  EXPECT_EQ(PathArg("/srv/a"), "/srv/a");
  EXPECT_EQ(PathArg("a/-b"), "a/-b");
  EXPECT_EQ(PathArg("-rf"), "./-rf");
}

}  // namespace
}  // namespace util
