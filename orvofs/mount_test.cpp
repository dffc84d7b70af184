// The mount end to end: orvofs over a real orvoserver, driven through the
// kernel with ordinary system calls and programs (git, tar).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>

#include "client/orvo/cli.h"
#include "orvofs/errno.h"
#include "orvofs/mount_testing.h"
#include "util/run.h"

namespace orvo::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::MountedServer;

// A missing or unreadable file gives an empty string, just as an empty file does. Where the
// difference matters, check existence or errno separately, as compareEntry does with lstat.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so it is closed at the end of this statement and the next line of a
// test already works on a closed file. An existing file is cut to zero before the bytes go in. A
// failed open or write is not reported here; it shows up in what a later check reads.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Takes one draw from rng per byte and keeps its low eight bits. The same seed and the same order
// of calls therefore give the same bytes, and a changed length shifts everything drawn afterwards.
std::string Random(size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs a program; its output on failure.
::testing::AssertionResult Runs(const std::vector<std::string>& argv) {
  auto r = util::Run(argv);
  // A program that could not be run is kept apart from one that ran and exited with a nonzero
  // status, so the failure text tells which it was.
  if (!r.ok()) return ::testing::AssertionFailure() << r.message();
  if (r->status != 0)
    return ::testing::AssertionFailure() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
                                         << " exited " << r->status << ": " << r->err << r->out;
  return ::testing::AssertionSuccess();
}

// Standard output and standard error are joined, so a test that expects "" also demands that the
// program complained about nothing. If the run itself failed, the message takes the place of the
// output and such a comparison fails.
std::string Output(const std::vector<std::string>& argv) {
  auto r = util::Run(argv);
  return r.ok() ? r->out + r->err : r.message();
}

// Every entry below root: relative name → "d" for a folder, else the size
// and a digest of the content.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> t;
  // The iterator does not descend into symbolic links to folders, and it throws when a folder
  // can't be read, which fails the test. Access goes through ordinary system calls, so on the
  // mount this also exercises readdir and stat.
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string rel = stdfs::relative(e.path(), root).string();
    if (e.is_directory()) {
      t[rel] = "d";
      continue;
    }
    std::string c = Slurp(e.path().string());
    // std::hash promises equal values only within one run of a program. That is enough here, as
    // both trees of a comparison are digested by the same process; don't store these values.
    t[rel] = std::to_string(c.size()) + ":" + std::to_string(std::hash<std::string>()(c));
  }
  return t;
}

// The entries in which two trees differ, for failure messages.
std::string TreeDiff(const std::string& a, const std::string& b) {
  auto ta = Tree(a), tb = Tree(b);
  std::string out;
  // The first pass reports entries that differ or are missing in b, the second only those missing
  // in a, so no entry is reported twice. tb[k] is read only after count(k) has found the key;
  // otherwise operator[] would insert it and the second pass would see a false entry.
  for (auto& [k, v] : ta)
    if (!tb.count(k) || tb[k] != v) out += "  " + k + ": " + v + " vs " + (tb.count(k) ? tb[k] : "missing") + "\n";
  for (auto& [k, v] : tb)
    if (!ta.count(k)) out += "  " + k + ": missing vs " + v + "\n";
  return out;
}

// Shared by the tests that need a mount. They go through Begin, or call Start and Mount themselves
// when files must be on the server before mounting, and finish with End.
class Mount : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may take a working FUSE for
    // granted.
    if (!testing::HaveFuse()) GTEST_SKIP() << "no /dev/fuse on this machine: the mount tests need FUSE";
  }
  // Starts the server first, then mounts it under the identity of the given process, which decides
  // what the server's rules allow. mnt is set only once both have succeeded.
  void Begin(const MountedServer::Options& o, const std::string& process = testing::kEditor) {
    auto st = m.Start(o);
    ASSERT_TRUE(st.ok()) << st.message();
    st = m.Mount(process);
    ASSERT_TRUE(st.ok()) << st.message();
    mnt = m.mountpoint();
  }
  // Besides the status of the unmount, this looks for the mount's closing line in its log, so a
  // mount process that died earlier does not pass for an orderly end. Afterwards m can mount again
  // on the same running server.
  void End() {
    auto st = m.Unmount();
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_NE(m.MountLog().find("unmounted, "), std::string::npos) << m.MountLog();
  }
  // Derived from the running test's name, so each test in this fixture gets a server name of its
  // own.
  std::string Name() const {
    return std::string("orvofs_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  MountedServer m;
  // The mount point as a plain string, for building paths; empty until Begin or the test sets it.
  std::string mnt;
};

// Random writes, reads, renames, creates, deletes and folder operations on
// the mount and on a local folder, compared after every step.
TEST_F(Mount, RandomOperationsMatchALocalModel) {
  Begin({.name = Name()});
  const std::string model = m.server().root() + "/model";
  stdfs::create_directories(model);
  // The fixed seed makes a failing step number repeatable. A new draw anywhere in the loop changes
  // every later operation.
  std::mt19937_64 rng(20261215);
  // None of these subfolders exists at the start. Until a mkdir succeeds, operations below them
  // must fail with the same errno on both sides, which is part of what is compared. No folder
  // shares a name with a file, so the renames below only ever name files.
  const std::vector<std::string> dirs = {"", "a", "a/b", "c"};
  const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "x y", "~tmp"};
  // Size changes come with a newer client library; without them the run is
  // shorter and has no truncates.
  Put(mnt + "/probe", "probe");
  // The probe exists on the mount only, so it must be gone before the first comparison with the
  // model. Any failure other than ENOSYS counts as a real error, not as a missing feature.
  const bool cuts = ::truncate((mnt + "/probe").c_str(), 1) == 0;
  ASSERT_TRUE(cuts || errno == ENOSYS) << std::strerror(errno);
  ASSERT_EQ(::unlink((mnt + "/probe").c_str()), 0);
  const int kOps = cuts ? 20000 : 5000;
  // Bounds offsets and new sizes, not the file size itself: a write may start at 299999 and be
  // 70000 bytes long, so a file can grow to 369999 bytes.
  constexpr size_t kMaxSize = 300000;
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // Four folders times seven names make only 28 paths, so steps keep meeting files that earlier
  // steps wrote, moved or deleted.
  auto rel = [&]() {
    std::string d = pick(dirs);
    return d.empty() ? pick(names) : d + "/" + pick(names);
  };
  // Compares one path on both sides: the same errno when it is missing, else the type, and for
  // files the size and the bytes. Modes and times are left out. The ASSERTs leave only this
  // lambda, so the caller has to look at HasFatalFailure.
  auto compareEntry = [&](const std::string& r, int step) {
    struct stat a {}, b {};
    int ea = ::lstat((mnt + "/" + r).c_str(), &a) == 0 ? 0 : errno;
    int eb = ::lstat((model + "/" + r).c_str(), &b) == 0 ? 0 : errno;
    ASSERT_EQ(ea, eb) << "step " << step << " " << r;
    if (ea) return;
    ASSERT_EQ(S_ISDIR(a.st_mode), S_ISDIR(b.st_mode)) << "step " << step << " " << r;
    if (S_ISDIR(a.st_mode)) return;
    ASSERT_EQ(a.st_size, b.st_size) << "step " << step << " " << r;
    std::string ca = Slurp(mnt + "/" + r), cb = Slurp(model + "/" + r);
    // Finds the first differing byte instead of using ASSERT_EQ, which would print hundreds of
    // kilobytes of random data.
    if (ca != cb) {
      size_t i = 0;
      while (i < ca.size() && i < cb.size() && ca[i] == cb[i]) ++i;
      FAIL() << "step " << step << " " << r << " differs from byte " << i;
    }
  };
  // Applies the same call to both trees and compares the outcomes.
  auto both = [&](int step, const std::function<int(const std::string&)>& op) {
    // errno is cleared and then read right after each call, before the second call can overwrite
    // it. op must return a negative value on failure and leave errno as the failing call set it.
    errno = 0;
    int rm = op(mnt) < 0 ? errno : 0;
    errno = 0;
    int rl = op(model) < 0 ? errno : 0;
    ASSERT_EQ(rm, rl) << "step " << step << ": " << std::strerror(rm) << " vs " << std::strerror(rl);
  };
  for (int step = 0; step < kOps; ++step) {
    std::string r = rel();
    // Out of 100: 40 writes, 20 reads, 12 renames, 10 unlinks, 8 mkdirs, 3 rmdirs, 4 size changes
    // and 3 exclusive creates.
    int kind = static_cast<int>(rng() % 100);
    if (kind < 40) {  // write at a random place, the file made when missing
      // The offset may lie beyond the end of the file. The gap must then read as zeros on the
      // mount as it does on the local disk. The data is drawn once, outside the lambda, so both
      // sides get the same bytes.
      size_t off = rng() % kMaxSize, len = 1 + rng() % 70000;
      std::string data = Random(len, rng);
      both(step, [&](const std::string& root) {
        int fd = ::open((root + "/" + r).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return -1;
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
        // close may change errno, so the value from pwrite is kept and put back for the caller.
        int e = errno;
        ::close(fd);
        errno = e;
        return n == static_cast<ssize_t>(data.size()) ? 0 : -1;
      });
    } else if (kind < 60) {  // read a random range
      size_t off = rng() % kMaxSize, len = 1 + rng() % 200000;
      // Index 0 is the mount and 1 the model, in the order of the loop. A failed open records its
      // errno and leaves the string empty, so the size and byte checks below still hold for two
      // equal failures.
      std::string got[2];
      int err[2] = {0, 0};
      int i = 0;
      for (const std::string& root : {mnt, model}) {
        int fd = ::open((root + "/" + r).c_str(), O_RDONLY);
        if (fd < 0) {
          err[i++] = errno;
          continue;
        }
        got[i].resize(len);
        ssize_t n = ::pread(fd, got[i].data(), len, static_cast<off_t>(off));
        err[i] = n < 0 ? errno : 0;
        // Cut to the bytes really read, so a range that crosses the end of the file compares by
        // its true length; one wholly beyond the end gives zero bytes on both sides.
        got[i].resize(n < 0 ? 0 : static_cast<size_t>(n));
        ::close(fd);
        ++i;
      }
      ASSERT_EQ(err[0], err[1]) << "step " << step << " read " << r;
      ASSERT_EQ(got[0].size(), got[1].size()) << "step " << step << " read " << r << " at " << off;
      ASSERT_TRUE(got[0] == got[1]) << "step " << step << " read " << r << " at " << off;
    } else if (kind < 72) {  // rename, sometimes across folders, sometimes onto a file
      std::string to = rel();
      // About a quarter of the renames must refuse an existing target with EEXIST; the others
      // replace it. Source and target may also be the same path.
      bool noReplace = rng() % 4 == 0;
      both(step, [&](const std::string& root) {
        return ::renameat2(AT_FDCWD, (root + "/" + r).c_str(), AT_FDCWD, (root + "/" + to).c_str(),
                           noReplace ? RENAME_NOREPLACE : 0);
      });
      // The target is checked here and the source after the branch, so a rename that leaves the
      // old name behind or loses the new one is caught in its own step.
      compareEntry(to, step);
    } else if (kind < 82) {
      both(step, [&](const std::string& root) { return ::unlink((root + "/" + r).c_str()); });
    } else if (kind < 90) {
      std::string d = pick(dirs);
      // The empty entry stands for the root, which must not be made or removed, so "c" takes its
      // place and comes up twice as often as the others.
      if (d.empty()) d = "c";
      both(step, [&](const std::string& root) { return ::mkdir((root + "/" + d).c_str(), 0755); });
    } else if (kind < 93) {
      std::string d = pick(dirs);
      // With "a/b" in place of the root, the deepest folder is removed more often, which gives "a"
      // a chance to become empty. A folder with content must answer the same error on both sides.
      if (d.empty()) d = "a/b";
      both(step, [&](const std::string& root) { return ::rmdir((root + "/" + d).c_str()); });
    } else if (kind < 97 && cuts) {  // cut or extend, by path or through a descriptor
      // The size is drawn without regard to the present one, so the file may shrink, grow by zero
      // bytes or become empty. Neither way creates a file: a missing one has to fail alike on both
      // sides.
      off_t size = static_cast<off_t>(rng() % kMaxSize);
      bool byFd = rng() % 2;
      both(step, [&](const std::string& root) {
        std::string p = root + "/" + r;
        if (!byFd) return ::truncate(p.c_str(), size);
        int fd = ::open(p.c_str(), O_WRONLY);
        if (fd < 0) return -1;
        int rc = ::ftruncate(fd, size);
        int e = errno;
        ::close(fd);
        errno = e;
        return rc;
      });
    } else if (kind < 97) {  // without size changes: O_TRUNC of an empty file
      both(step, [&](const std::string& root) {
        // O_EXCL makes an existing file answer EEXIST and leaves it untouched, so this step never
        // needs a size change; a new file starts out empty.
        int fd = ::open((root + "/" + r).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) ::close(fd);
        return fd < 0 ? -1 : 0;
      });
    } else {  // create exclusively
      both(step, [&](const std::string& root) {
        int fd = ::open((root + "/" + r).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) ::close(fd);
        return fd < 0 ? -1 : 0;
      });
    }
    // A failed ASSERT inside a lambda returns from that lambda only. Without this check the loop
    // would go on with two trees that no longer match and bury the first failure.
    if (HasFatalFailure()) return;
    compareEntry(r, step);
    if (HasFatalFailure()) return;
    // The whole comparison reads every file on both sides, so it is done at steps 0, 250, 500 and
    // so on, and at the last one: 81 times in 20000 steps. It finds damage to entries that the
    // step itself did not name.
    if (step % 250 == 0 || step == kOps - 1) {
      ASSERT_EQ(TreeDiff(mnt, model), "") << "step " << step;
    }
  }
  End();
}

TEST_F(Mount, GitCloneIsCompleteAndClean) {
  Begin({.name = Name()});
  const std::string src = m.server().root() + "/src";
  stdfs::create_directories(src + "/lib/deep");
  std::mt19937_64 rng(7);
  Put(src + "/README", "a repository cloned through the mount\n");
  Put(src + "/lib/data.bin", Random(3 << 20, rng));
  Put(src + "/lib/deep/run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((src + "/lib/deep/run.sh").c_str(), 0755);
  // The identity and the branch name come with each command, so the commits don't need them from
  // the machine's git configuration. "-C" must stay last, because g appends the folder right
  // behind it.
  const std::vector<std::string> git = {"git", "-c", "user.name=t", "-c", "user.email=t@t",
                                        "-c", "init.defaultBranch=main", "-C"};
  auto g = [&](const std::string& dir, std::vector<std::string> more) {
    std::vector<std::string> a = git;
    a.push_back(dir);
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_TRUE(Runs(g(src, {"init", "-q"})));
  ASSERT_TRUE(Runs(g(src, {"add", "-A"})));
  ASSERT_TRUE(Runs(g(src, {"commit", "-qm", "first"})));
  for (int i = 0; i < 20; ++i) {
    // The names repeat after seven rounds: f0 to f5 are written three times and f6 twice. The
    // history therefore holds changed files as well as new ones.
    Put(src + "/lib/f" + std::to_string(i % 7), Random(1000 + rng() % 50000, rng));
    ASSERT_TRUE(Runs(g(src, {"add", "-A"})));
    ASSERT_TRUE(Runs(g(src, {"commit", "-qm", "change " + std::to_string(i)})));
  }
  const std::string dst = mnt + "/clone";
  ASSERT_TRUE(Runs(g(m.server().root(), {"clone", "-q", "file://" + src, dst})));
  // fsck reads the objects back through the mount and checks their hashes, so bytes damaged on the
  // way in or out show here even if the clone reported success.
  EXPECT_TRUE(Runs(g(dst, {"fsck", "--full", "--strict"})));
  // Empty output means that the index and the checked-out files agree as seen through the mount,
  // and that git printed no warning either.
  EXPECT_EQ(Output(g(dst, {"status", "--porcelain"})), "");
  EXPECT_EQ(Output(g(dst, {"rev-parse", "HEAD"})), Output(g(src, {"rev-parse", "HEAD"})));
  EXPECT_EQ(Slurp(dst + "/lib/data.bin"), Slurp(src + "/lib/data.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((dst + "/lib/deep/run.sh").c_str(), &st), 0);
  // Git records only whether a file is executable, so 0755 is what checkout creates under a umask
  // of 022. It shows that the mode given at creation survives.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  End();
}

TEST_F(Mount, TarInAndOutKeepsBytesAndNames) {
  Begin({.name = Name()});
  const std::string src = m.server().root() + "/tree", back = m.server().root() + "/back";
  std::mt19937_64 rng(11);
  // The first, empty name creates src itself. The folder "empty" gets no files, so it is lost
  // unless tar and the mount carry folders in their own right.
  for (std::string d : {"", "sub", "sub/deeper", "with space", "ünïcödé", "empty"})
    stdfs::create_directories(src + "/" + d);
  Put(src + "/zero", "");
  Put(src + "/sub/big", Random(5 << 20, rng));
  // 1048577 is one byte more than 1 MiB, so the file ends with a single byte past a round block
  // boundary.
  Put(src + "/sub/deeper/odd size", Random(1048577, rng));
  Put(src + "/with space/.hidden", "dot file");
  Put(src + "/ünïcödé/名前.txt", "unicode names");
  for (int i = 0; i < 200; ++i) Put(src + "/sub/s" + std::to_string(i), Random(rng() % 9000, rng));
  stdfs::create_directories(mnt + "/t");
  stdfs::create_directories(back);
  // The second "sh" becomes $0 and the two folders $1 and $2, so the paths need no quoting of
  // their own. A pipeline's status is that of its last command; what the reading tar left out
  // shows in the tree comparison.
  auto r = util::Run({"sh", "-c", "tar -C \"$1\" -cf - . | tar -C \"$2\" -xf -", "sh", src, mnt + "/t"});
  ASSERT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.message());
  r = util::Run({"sh", "-c", "tar -C \"$1\" -cf - . | tar -C \"$2\" -xf -", "sh", mnt + "/t", back});
  ASSERT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.message());
  EXPECT_EQ(TreeDiff(src, mnt + "/t"), "");
  // Compared with the source and not with the mount, so this covers the whole way from src into
  // the mount and out again.
  EXPECT_EQ(TreeDiff(src, back), "");
  End();
}

// A program without a rule: the notice instead of the content, and no
// writing.
TEST_F(Mount, ProgramWithoutRuleSeesPlaceholderAndCannotWrite) {
  auto st = m.Start({.name = Name()});
  ASSERT_TRUE(st.ok()) << st.message();
  // Written straight into the server's folder before mounting, because the stranger could not
  // create it through the mount.
  Put(m.deviceFolder() + "/secret.txt", std::string(400, 'S'));
  st = m.Mount(testing::kStranger);
  ASSERT_TRUE(st.ok()) << st.message();
  mnt = m.mountpoint();
  std::string got = Slurp(mnt + "/secret.txt");
  // The notice comes at the size of the real file, 400 bytes, so size and content agree for the
  // program that reads it.
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.rfind("Can't read or write content of the file", 0), 0u) << got;
  // The content is nothing but the letter S, so a single one would show a leaked byte. The notice
  // must therefore not contain a capital S itself.
  EXPECT_EQ(got.find('S'), std::string::npos);
  int fd = ::open((mnt + "/secret.txt").c_str(), O_WRONLY);
  int err = errno;
  // The refusal may come from open or from the first write. Either is accepted, and err holds the
  // errno of the call that failed.
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "x", 1), -1);
    err = errno;
    ::close(fd);
  }
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(Slurp(m.deviceFolder() + "/secret.txt"), std::string(400, 'S'));
  EXPECT_NE(m.MountLog().find("not allow app"), std::string::npos) << m.MountLog();
  End();
}

// With the fill limit at 1 % the store is always over it.
TEST_F(Mount, StorageGateGivesNoSpace) {
  // The server gets its limits as properties at the start, hence Start and Mount by hand instead
  // of Begin.
  auto st = m.Start({.name = Name(), .props = {{"storage_maximum_rate", "1"}, {"storage_restart_rate", "1"}}});
  ASSERT_TRUE(st.ok()) << st.message();
  Put(m.deviceFolder() + "/old.txt", "old");
  st = m.Mount();
  ASSERT_TRUE(st.ok()) << st.message();
  mnt = m.mountpoint();
  EXPECT_EQ(Slurp(mnt + "/old.txt"), "old");
  int fd = ::open((mnt + "/old.txt").c_str(), O_WRONLY);
  // Opening an existing file for writing still succeeds over the limit; the refusal comes with the
  // write. A new file or folder is refused at its creation instead.
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, "new", 3, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  // Cleared, so that the ENOSPC of the call before can't satisfy the next check.
  errno = 0;
  EXPECT_LT(::open((mnt + "/fresh.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(::mkdir((mnt + "/d").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(m.MountLog().find("over disk"), std::string::npos) << m.MountLog();
  End();
}

// The server stops and starts again while a file is open for writing: the
// mount logs in again and the open file goes on.
TEST_F(Mount, SurvivesAServerRestart) {
  Begin({.name = Name()});
  std::mt19937_64 rng(3);
  const std::string a = Random(100000, rng), b = Random(100000, rng);
  // Close-on-exec: the restarted server must not inherit a descriptor of the
  // mount, which would keep it busy.
  int fd = ::open((mnt + "/open.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Written before the stop, so the file is already in use on the server when its session is lost.
  ASSERT_EQ(::pwrite(fd, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
  ASSERT_TRUE(m.server().Stop().ok());
  auto st = m.server().Launch();
  ASSERT_TRUE(st.ok()) << st.message();
  // The same descriptor goes on at offset 100000, so this one call has to get through the new
  // login and continue the file. Together the two writes make 200000 bytes, checked below on the
  // server's disk and through the mount.
  ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(a.size())), static_cast<ssize_t>(b.size()))
      << std::strerror(errno) << m.MountLog();
  ::close(fd);
  EXPECT_EQ(Slurp(m.deviceFolder() + "/open.bin"), a + b);
  EXPECT_EQ(Slurp(mnt + "/open.bin"), a + b);
  Put(mnt + "/after.txt", "after the restart");
  EXPECT_EQ(Slurp(m.deviceFolder() + "/after.txt"), "after the restart");
  EXPECT_NE(m.MountLog().find("again"), std::string::npos) << m.MountLog();
  End();
}

// POSIX answers the server cannot give by itself: rmdir of a full folder,
// renames onto folders, RENAME_NOREPLACE, modes and times.
TEST_F(Mount, PosixRulesAroundTheServer) {
  Begin({.name = Name()});
  ASSERT_EQ(::mkdir((mnt + "/full").c_str(), 0755), 0);
  Put(mnt + "/full/x", "x");
  errno = 0;
  EXPECT_EQ(::rmdir((mnt + "/full").c_str()), -1);
  // POSIX programs rely on this error to tell that a folder still has content; the entry inside
  // must not be deleted along with it.
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::mkdir((mnt + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((mnt + "/moved").c_str(), 0755), 0);
  // A folder replaces an empty one instead of going inside it.
  ASSERT_EQ(::rename((mnt + "/moved").c_str(), (mnt + "/empty").c_str()), 0);
  EXPECT_FALSE(stdfs::exists(m.deviceFolder() + "/empty/moved"));
  errno = 0;
  // A folder may replace only an empty folder. "full" still holds x, so the rename must fail and
  // leave both in place.
  EXPECT_EQ(::rename((mnt + "/empty").c_str(), (mnt + "/full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  Put(mnt + "/one", "1");
  Put(mnt + "/two", "2");
  errno = 0;
  EXPECT_EQ(::renameat2(AT_FDCWD, (mnt + "/one").c_str(), AT_FDCWD, (mnt + "/two").c_str(),
                        RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  // Replaces a file in another folder. The result is read on the server's disk, so a mount that
  // merely remembers the rename would not pass.
  ASSERT_EQ(::rename((mnt + "/one").c_str(), (mnt + "/full/x").c_str()), 0);
  EXPECT_EQ(Slurp(m.deviceFolder() + "/full/x"), "1");
  errno = 0;
  EXPECT_EQ(::rename((mnt + "/two").c_str(), (mnt + "/full").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);

  // Zero is a valid mode and has to reach the disk as such, not be taken for "no mode given".
  ASSERT_EQ(::chmod((mnt + "/two").c_str(), 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((m.deviceFolder() + "/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  ASSERT_EQ(::chmod((mnt + "/two").c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. The 123 nanoseconds show
  // whether the time is passed on with more than whole seconds.
  timespec ts[2] = {{1600000000, 0}, {1700000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mnt + "/two").c_str(), ts, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (mnt + "/full").c_str(), ts, 0), 0);
  ASSERT_EQ(::stat((m.deviceFolder() + "/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123);
  ASSERT_EQ(::stat((m.deviceFolder() + "/full").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  // The mount at once shows what it changed.
  ASSERT_EQ(::stat((mnt + "/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_size, 1);
  // The stat just above may have left the old attributes cached. A second chmod followed at once
  // by a stat fails if the mount keeps showing 0640.
  ASSERT_EQ(::chmod((mnt + "/two").c_str(), 0604), 0);
  ASSERT_EQ(::stat((mnt + "/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(::access((mnt + "/two").c_str(), R_OK), 0);
  errno = 0;
  EXPECT_EQ(::access((mnt + "/none").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &sv), 0);
  EXPECT_GT(sv.f_blocks, 0u);
  End();
}

// Size changes and links come with a newer client library; the mount
// answers ENOSYS without them.
TEST_F(Mount, LinksAndSizeChanges) {
  Begin({.name = Name()});
  Put(mnt + "/a", "abcdef");
  if (::truncate((mnt + "/a").c_str(), 3) != 0 && errno == ENOSYS) {
    // GTEST_SKIP returns from the test, so the mount has to be ended before it.
    End();
    GTEST_SKIP() << "this client library has no size changes and links yet";
  }
  EXPECT_EQ(Slurp(m.deviceFolder() + "/a"), "abc");
  ASSERT_EQ(::truncate((mnt + "/a").c_str(), 5), 0);
  // The length is given explicitly, because a string made from the literal alone would end at the
  // first zero byte. Growing from 3 to 5 bytes must add two zeros.
  EXPECT_EQ(Slurp(mnt + "/a"), std::string("abc\0\0", 5));
  Put(mnt + "/a", "xy");  // O_TRUNC
  EXPECT_EQ(Slurp(m.deviceFolder() + "/a"), "xy");

  ASSERT_EQ(::symlink("a", (mnt + "/l").c_str()), 0) << std::strerror(errno);
  char buf[64] = {};
  // readlink writes no terminating zero. The buffer starts zeroed and one byte is held back, so
  // buf is a proper string; the result 1 is the length of "a".
  ASSERT_EQ(::readlink((mnt + "/l").c_str(), buf, sizeof buf - 1), 1);
  EXPECT_STREQ(buf, "a");
  struct stat st {};
  ASSERT_EQ(::lstat((mnt + "/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target is relative, so it is resolved in the link's own folder on the mount and reaches
  // the file a.
  EXPECT_EQ(Slurp(mnt + "/l"), "xy");

  ASSERT_EQ(::link((mnt + "/a").c_str(), (mnt + "/h").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::stat((m.deviceFolder() + "/h").c_str(), &st), 0);
  // A link count of 2 on the server's disk proves a true hard link; a copy would have the same
  // bytes but a count of 1.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(Slurp(mnt + "/h"), "xy");
  End();
}

// The files below root with their contents, by relative path.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> t;
  // A folder the server has not created yet counts as holding no files; the iterator would throw
  // on it.
  if (!stdfs::exists(root)) return t;
  for (auto& e : stdfs::recursive_directory_iterator(root))
    if (!e.is_directory()) t[stdfs::relative(e.path(), root).string()] = Slurp(e.path().string());
  return t;
}

// The names in a folder, as readdir gives them.
std::set<std::string> Names(const std::string& dir) {
  // "." and ".." are included, so exact comparisons must list them. A folder that can't be opened
  // gives an empty set instead of an error.
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// The Unix time of a copy's name, whose stamp is the server's local time
// (the server runs on this machine, in its zone).
time_t StampOf(const std::string& copy) {
  // The stamp is the last 17 characters of the name, which must be at least that long. From
  // docs/a.txt.20231213133750123 it takes 2023, 12, 13, 13, 37 and 50; the last three digits, 123,
  // are not used, as only whole seconds are compared.
  const std::string s = copy.substr(copy.size() - 17);
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 2023 and 12 become 123 and 11.
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(6, 2));
  tm.tm_hour = std::stoi(s.substr(8, 2));
  tm.tm_min = std::stoi(s.substr(10, 2));
  tm.tm_sec = std::stoi(s.substr(12, 2));
  // A negative value lets mktime work out whether daylight saving time applies on that date; 0
  // would put summer stamps an hour off in zones that have it.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Destructive operations through the mount in "rwv" mode keep copies; the
// view shows each of them, and nothing else, by the name the server gave it,
// with the time of that name; every change inside the view fails with EROFS.
TEST_F(Mount, RevisionsViewShowsTheCopiesReadOnly) {
  Begin({.name = Name()}, testing::kReviser);
  std::mt19937_64 rng(16);
  const std::string bin = Random(3000, rng);
  ASSERT_EQ(::mkdir((mnt + "/docs").c_str(), 0755), 0);
  ASSERT_TRUE(stdfs::create_directories(mnt + "/old/deep"));
  Put(mnt + "/docs/cut.txt", "cut me");
  Put(mnt + "/docs/gone.txt", "deleted");
  Put(mnt + "/docs/over.txt", "replaced");
  Put(mnt + "/docs/new.txt", "newer");
  Put(mnt + "/old/deep/x.bin", bin);
  Put(mnt + "/docs/cut.txt", "");  // O_TRUNC cuts the file first
  ASSERT_EQ(::unlink((mnt + "/docs/gone.txt").c_str()), 0);
  ASSERT_EQ(::rename((mnt + "/docs/new.txt").c_str(), (mnt + "/docs/over.txt").c_str()), 0);
  ASSERT_EQ(::unlink((mnt + "/old/deep/x.bin").c_str()), 0);
  ASSERT_EQ(::rmdir((mnt + "/old/deep").c_str()), 0);
  ASSERT_EQ(::rmdir((mnt + "/old").c_str()), 0);

  // The copies on the server's disk: one per operation, of the bytes it
  // replaced (a move keeps the source and the target).
  const auto copies = Files(m.revisionFolder());
  std::multiset<std::string> kept;
  // Cuts 18 characters, the dot and the 17 digits of the stamp, so the names can be compared
  // without knowing the time. A multiset keeps equal entries apart, so a second copy made by one
  // operation would be noticed.
  for (const auto& [rel, bytes] : copies) kept.insert(rel.substr(0, rel.size() - 18) + "=" + bytes);
  EXPECT_EQ(kept, (std::multiset<std::string>{"docs/cut.txt=cut me", "docs/gone.txt=deleted",
                                              "docs/over.txt=replaced", "docs/new.txt=newer",
                                              "old/deep/x.bin=" + bin}));

  const std::string view = mnt + "/.revisions";
  std::set<std::string> seen;
  for (auto& e : stdfs::recursive_directory_iterator(view)) {
    const std::string rel = stdfs::relative(e.path(), view).string();
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << rel;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0555u) << rel;
      continue;
    }
    seen.insert(rel);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0444u) << rel;
    EXPECT_EQ(st.st_size, 0) << rel << ": the server gives no copy's size";
    EXPECT_EQ(st.st_mtim.tv_sec, StampOf(rel)) << rel;
    errno = 0;
    // The mode 0444 allows reading, yet the open is refused, with an error other than the EROFS
    // that changes get.
    EXPECT_EQ(::open(e.path().c_str(), O_RDONLY), -1) << rel;
    EXPECT_EQ(errno, EOPNOTSUPP) << rel << ": the server has no request that reads a copy";
  }
  std::set<std::string> onDisk;
  for (const auto& [rel, bytes] : copies) onDisk.insert(rel);
  // Compared in full, stamps included: the view may neither leave out a copy nor invent one.
  EXPECT_EQ(seen, onDisk);
  // "old" is here although the live folder was removed above; the view follows the kept copies,
  // not the live tree.
  EXPECT_EQ(Names(view), (std::set<std::string>{".", "..", "docs", "old"}));

  // Reached by name, never listed: ls -a and tree walkers pass it by.
  struct stat st {};
  ASSERT_EQ(::stat(view.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Names(mnt).count(".revisions"), 0u);
  // Only docs is left, since old was removed and nothing else was made at the top. live.txt is
  // therefore created after this check.
  EXPECT_EQ(Output({"ls", mnt}), "docs\n");
  EXPECT_EQ(Output({"ls", "-a", mnt}).find(".revisions"), std::string::npos);

  const std::string copy = view + "/" + *seen.begin();
  const std::string folder = view + "/docs";
  Put(mnt + "/live.txt", "live");
  // Each entry is a change in the view or across its border, in both directions for rename and
  // link. The lambdas run only in the loop below, where errno is cleared before each one.
  const std::pair<const char*, std::function<int()>> refused[] = {
      {"open for writing", [&] { return ::open(copy.c_str(), O_WRONLY); }},
      {"open for reading and writing", [&] { return ::open(copy.c_str(), O_RDWR); }},
      {"open and cut", [&] { return ::open(copy.c_str(), O_WRONLY | O_TRUNC); }},
      {"create", [&] { return ::open((folder + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"mkdir", [&] { return ::mkdir((folder + "/d").c_str(), 0755); }},
      {"mkdir at the top", [&] { return ::mkdir((view + "/d").c_str(), 0755); }},
      {"unlink", [&] { return ::unlink(copy.c_str()); }},
      {"rmdir", [&] { return ::rmdir((view + "/old/deep").c_str()); }},
      {"rename out", [&] { return ::rename(copy.c_str(), (mnt + "/back.txt").c_str()); }},
      {"rename in", [&] { return ::rename((mnt + "/live.txt").c_str(), (folder + "/x").c_str()); }},
      {"rename the view", [&] { return ::rename(view.c_str(), (mnt + "/elsewhere").c_str()); }},
      {"link out", [&] { return ::link(copy.c_str(), (mnt + "/l").c_str()); }},
      {"link in", [&] { return ::link((mnt + "/live.txt").c_str(), (folder + "/l").c_str()); }},
      {"symlink", [&] { return ::symlink("x", (folder + "/s").c_str()); }},
      {"chmod", [&] { return ::chmod(copy.c_str(), 0666); }},
      {"chown", [&] { return ::chown(copy.c_str(), 1, 1); }},
      {"truncate", [&] { return ::truncate(copy.c_str(), 0); }},
      {"utimes", [&] { return ::utimensat(AT_FDCWD, copy.c_str(), nullptr, 0); }},
      {"access for writing", [&] { return ::access(copy.c_str(), W_OK); }},
  };
  for (const auto& [what, op] : refused) {
    errno = 0;
    int rc = op();
    if (rc >= 0 && std::string(what).rfind("open", 0) == 0) ::close(rc);
    EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(errno, EROFS) << what << ": " << std::strerror(errno);
  }
  EXPECT_EQ(::access(copy.c_str(), R_OK), 0);
  // Names and bytes on the server's disk are the same as before, so no refused call had an effect
  // on the way to its error.
  EXPECT_EQ(Files(m.revisionFolder()), copies);
  EXPECT_EQ(Slurp(mnt + "/live.txt"), "live");
  End();
}

// The view's name is a flag; "" turns it off. A real entry of that name on
// the server wins, so no file ever hides behind the view.
TEST_F(Mount, RevisionsViewNameAndARealEntryOfThatName) {
  auto st = m.Start({.name = Name()});
  ASSERT_TRUE(st.ok()) << st.message();
  mnt = m.mountpoint();
  const std::string copy = "docs/a.txt.20231213133750123";
  // The copy is placed on the server's disk directly, so it exists for each mount below without
  // any destructive operation.
  stdfs::create_directories(m.revisionFolder() + "/docs");
  Put(m.revisionFolder() + "/" + copy, "old a");
  struct Case {
    std::vector<std::string> flags;
    std::string view;                 // "" when there is none
    std::vector<std::string> absent;  // names that lead nowhere
  };
  const Case cases[] = {
      {{}, ".revisions", {".history"}},
      {{"-revisions", ".history"}, ".history", {".revisions"}},
      {{"-revisions", "Revisions"}, "Revisions", {".revisions"}},
      {{"-revisions", ""}, "", {".revisions"}},
  };
  // The server keeps running while each case mounts anew with its own flags, so only the name of
  // the view changes. End must come before the next Mount, as the mount point is used again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.empty() ? "no view" : c.view);
    st = m.Mount(testing::kEditor, 4, c.flags);
    ASSERT_TRUE(st.ok()) << st.message();
    if (!c.view.empty()) {
      struct stat s {};
      EXPECT_EQ(::stat((mnt + "/" + c.view + "/" + copy).c_str(), &s), 0) << std::strerror(errno);
      EXPECT_EQ(Names(mnt + "/" + c.view + "/docs").count("a.txt.20231213133750123"), 1u);
      // The view stays out of the listing under whatever name it was given, though the stat above
      // reaches it.
      EXPECT_EQ(Names(mnt).count(c.view), 0u);
    }
    for (const auto& n : c.absent) {
      errno = 0;
      EXPECT_EQ(::access((mnt + "/" + n).c_str(), F_OK), -1) << n;
      EXPECT_EQ(errno, ENOENT) << n;
    }
    End();
  }

  // A real folder of the same name: it is shown, and is writable as any
  // other; the copies stay on the server.
  stdfs::create_directories(m.deviceFolder() + "/.revisions");
  Put(m.deviceFolder() + "/.revisions/mine.txt", "mine");
  st = m.Mount();
  ASSERT_TRUE(st.ok()) << st.message();
  // Only the real file shows up; the docs folder of the view is absent, so the two are not mixed.
  EXPECT_EQ(Names(mnt + "/.revisions"), (std::set<std::string>{".", "..", "mine.txt"}));
  EXPECT_EQ(Slurp(mnt + "/.revisions/mine.txt"), "mine");
  Put(mnt + "/.revisions/more.txt", "more");
  EXPECT_EQ(Slurp(m.deviceFolder() + "/.revisions/more.txt"), "more");
  // Unlike the view, a real folder of this name is listed.
  EXPECT_EQ(Names(mnt).count(".revisions"), 1u);
  EXPECT_NE(m.MountLog().find("entry named .revisions"), std::string::npos) << m.MountLog();
  EXPECT_EQ(Slurp(m.revisionFolder() + "/" + copy), "old a");
  End();
}

// A copy seen in the view is restored with orvo restore under the same name
// below the view; the mount then reads the restored bytes, and the view
// shows the copy of the bytes the restore replaced.
TEST_F(Mount, RestoreOfACopySeenInTheView) {
  Begin({.name = Name()}, testing::kReviser);
  ASSERT_EQ(::mkdir((mnt + "/docs").c_str(), 0755), 0);
  // Of one length, so the kernel's cached size of the file stays right.
  Put(mnt + "/docs/a.txt", "version one");
  // Overwriting cuts the file first, which makes the server keep "version one". That is the single
  // copy expected below.
  Put(mnt + "/docs/a.txt", "version two");
  std::set<std::string> names = Names(mnt + "/.revisions/docs");
  names.erase(".");
  names.erase("..");
  ASSERT_EQ(names.size(), 1u);
  const std::string first = *names.begin();
  // Read from the server's disk, because a copy can't be opened through the view.
  EXPECT_EQ(Slurp(m.revisionFolder() + "/docs/" + first), "version one");

  std::istringstream in(std::string(testing::kPassword) + "\n");
  std::ostringstream out, err;
  cli::Io io{in, out, err, false, false};
  // The client restores with a login of its own while the mount stays up, so the mount has to
  // notice a change it did not make. The password is read from the input stream prepared above.
  int code = cli::Run({"-server", "127.0.0.1:" + std::to_string(m.server().port()), "-user",
                       testing::kUser, "-mac", testing::kMac, "-from", testing::kFrom, "restore",
                       "docs/" + first},
                      io);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_EQ(Slurp(mnt + "/docs/a.txt"), "version one");
  names = Names(mnt + "/.revisions/docs");
  // The restored copy has left the view, and the one remaining holds the bytes it replaced. A
  // restore can therefore be undone in the same way.
  EXPECT_EQ(names.count(first), 0u);
  names.erase(".");
  names.erase("..");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Slurp(m.revisionFolder() + "/docs/" + *names.begin()), "version two");
  End();
}

// Writes held back by the mount: what stat, reads through other handles,
// writes of other handles, size changes and time changes see while bytes
// are held, step by step against a local model of the same calls.
TEST_F(Mount, HeldWritesAreSeenByEveryLaterCall) {
  Begin({.name = Name()});
  const std::string model = m.server().root() + "/held_model";
  stdfs::create_directories(model);
  Put(mnt + "/probe", "probe");
  const bool cuts = ::truncate((mnt + "/probe").c_str(), 1) == 0;
  constexpr size_t K = 1000, M = 1 << 20;
  // op: 'w' pwrite through handle h (0: O_WRONLY, 1: O_RDWR), 'r' a read of
  // the whole file through a new descriptor, 's' stat by path, 'R' pread
  // through handle 1, 't' truncate by path, 'f' fsync of handle h.
  struct Step {
    char op;
    int h;
    size_t off, len;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"pieces of one handle, across a chunk",
       {{'w', 0, 0, 100 * K}, {'w', 0, 100 * K, 100 * K}, {'s', 0, 0, 0}, {'w', 0, 200 * K, M},
        {'r', 0, 0, 0}, {'w', 0, 200 * K + M, 3 * K}, {'s', 0, 0, 0}, {'r', 0, 0, 0}}},
      {"the other handle writes over held bytes",
       {{'w', 0, 0, 50 * K}, {'w', 0, 50 * K, 300 * K}, {'w', 1, 100 * K, 10 * K},
        {'w', 0, 350 * K, K}, {'r', 0, 0, 0}, {'R', 1, 0, 0}}},
      {"two handles append in turn",
       {{'w', 0, 0, K}, {'w', 0, K, K}, {'w', 1, 2 * K, K}, {'w', 1, 3 * K, K}, {'w', 0, 2 * K, 2500},
        {'w', 0, 4500, K}, {'w', 1, 4 * K, K}, {'s', 0, 0, 0}, {'r', 0, 0, 0}}},
      {"read back through the writing handle",
       {{'w', 1, 0, 10 * K}, {'w', 1, 10 * K, 10 * K}, {'R', 1, 0, 0}, {'w', 1, 20 * K, 2 * M},
        {'f', 1, 0, 0}, {'R', 1, 0, 0}}},
      {"whole chunks, through either handle",
       {{'w', 0, 0, M}, {'w', 0, M, M}, {'w', 0, 2 * M, M}, {'s', 0, 0, 0}, {'w', 1, 3 * M, M},
        {'w', 1, 4 * M, M}, {'w', 1, 5 * M, K}, {'R', 1, 0, 0}, {'r', 0, 0, 0}}},
      {"a cut after held bytes",
       {{'w', 0, 0, 10 * K}, {'w', 0, 10 * K, 200 * K}, {'t', 0, 50 * K, 0}, {'s', 0, 0, 0},
        {'r', 0, 0, 0}, {'w', 0, 50 * K, K}, {'r', 0, 0, 0}}},
  };
  std::mt19937_64 rng(77);
  int n = 0;
  for (const auto& c : cases) {
    bool hasCut = false;
    for (const auto& st : c.steps) hasCut |= st.op == 't';
    if (hasCut && !cuts) continue;
    const std::string name = "held" + std::to_string(n++);
    const std::string roots[2] = {mnt, model};
    int fds[2][2];
    for (int r = 0; r < 2; ++r) {
      std::string p = roots[r] + "/" + name;
      fds[r][0] = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      fds[r][1] = ::open(p.c_str(), O_RDWR);
      ASSERT_GE(fds[r][0], 0) << c.name;
      ASSERT_GE(fds[r][1], 0) << c.name;
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      const std::string at = std::string(c.name) + ", step " + std::to_string(i);
      std::string data = Random(st.len, rng);
      std::string got[2];
      for (int r = 0; r < 2; ++r) {
        std::string p = roots[r] + "/" + name;
        int fd = fds[r][st.h];
        if (st.op == 'w') {
          ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(st.off)),
                    static_cast<ssize_t>(data.size()))
              << at << ": " << std::strerror(errno);
        } else if (st.op == 's') {
          struct stat sb {};
          ASSERT_EQ(::stat(p.c_str(), &sb), 0) << at;
          got[r] = std::to_string(sb.st_size);
        } else if (st.op == 'r') {
          got[r] = Slurp(p);
        } else if (st.op == 'R') {
          got[r].resize(8 * M);
          ssize_t k = ::pread(fd, got[r].data(), got[r].size(), 0);
          ASSERT_GE(k, 0) << at;
          got[r].resize(static_cast<size_t>(k));
        } else if (st.op == 't') {
          ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(st.off)), 0) << at;
        } else if (st.op == 'f') {
          ASSERT_EQ(::fsync(fd), 0) << at << ": " << std::strerror(errno);
        }
      }
      ASSERT_EQ(got[0].size(), got[1].size()) << at;
      ASSERT_TRUE(got[0] == got[1]) << at;
    }
    for (int r = 0; r < 2; ++r)
      for (int h = 0; h < 2; ++h) EXPECT_EQ(::close(fds[r][h]), 0) << c.name;
    EXPECT_TRUE(Slurp(m.deviceFolder() + "/" + name) == Slurp(model + "/" + name)) << c.name;
  }
  // A time set after held writes stays: the held bytes land before it.
  int fd = ::open((mnt + "/stamped").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string a = Random(300 * K, rng);
  ASSERT_EQ(::write(fd, a.data(), 100 * K), static_cast<ssize_t>(100 * K));
  ASSERT_EQ(::write(fd, a.data() + 100 * K, 200 * K), static_cast<ssize_t>(200 * K));
  timespec ts[2] = {{1600000000, 0}, {1650000000, 0}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ASSERT_EQ(::close(fd), 0);
  struct stat sb {};
  ASSERT_EQ(::stat((m.deviceFolder() + "/stamped").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtim.tv_sec, 1650000000);
  EXPECT_TRUE(Slurp(m.deviceFolder() + "/stamped") == a);
  End();
}

// More files written at once than there are connections and background
// senders: each lands whole, and other calls go on meanwhile.
TEST_F(Mount, ManyFilesWrittenAtOnceLandWhole) {
  Begin({.name = Name()});
  constexpr int kFiles = 6;
  const size_t pieces[] = {1 << 20, 256 << 10, 1 << 20, 100000, 1 << 20, 4096};
  std::vector<std::string> want(kFiles);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kFiles; ++i) {
    std::mt19937_64 rng(100 + i);
    want[i] = Random(8 << 20, rng);
    writers.emplace_back([&, i] {
      int fd = ::open((mnt + "/many" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) {
        ++failures;
        return;
      }
      size_t done = 0;
      for (int k = 0; done < want[i].size(); ++k) {
        size_t n = std::min(pieces[(i + k) % std::size(pieces)], want[i].size() - done);
        if (::write(fd, want[i].data() + done, n) != static_cast<ssize_t>(n)) ++failures;
        done += n;
      }
      if (::close(fd) != 0) ++failures;
    });
  }
  for (int k = 0; k < 20; ++k) {
    struct stat st {};
    EXPECT_EQ(::stat(mnt.c_str(), &st), 0);
    EXPECT_EQ(Names(mnt).count("."), 1u);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(Slurp(m.deviceFolder() + "/many" + std::to_string(i)) == want[i]) << i;
  End();
}

// A held write the server refuses (its file became a folder behind the
// mount's back) is answered at the next fsync, close or write of the
// handle, once; the first write of a handle is answered at once.
TEST_F(Mount, RefusedHeldWriteShowsAtTheNextCallOfTheHandle) {
  Begin({.name = Name()});
  const std::string piece(64 * 1024, 'p');
  struct Case {
    const char* name;
    int flags;
    // Asks the handle after the refusal: the call's result.
    std::function<int(int fd)> ask;
  };
  const Case cases[] = {
      {"fsync", O_WRONLY, [](int fd) { return ::fsync(fd); }},
      {"fsync, read-write handle", O_RDWR, [](int fd) { return ::fsync(fd); }},
      {"close", O_WRONLY, [](int fd) { return ::close(fd); }},
      {"fdatasync", O_WRONLY, [](int fd) { return ::fdatasync(fd); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "refused" + std::to_string(n++);
    int fd = ::open((mnt + "/" + name).c_str(), c.flags | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size())) << c.name;
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size())) << c.name;
    const std::string onDisk = m.deviceFolder() + "/" + name;
    ASSERT_EQ(::unlink(onDisk.c_str()), 0) << c.name;
    ASSERT_EQ(::mkdir(onDisk.c_str(), 0755), 0) << c.name;
    errno = 0;
    EXPECT_EQ(c.ask(fd), -1) << c.name;
    EXPECT_NE(errno, 0) << c.name;
    if (std::string(c.name) != "close") {
      // Answered once; the next write goes straight to the server, which
      // refuses it at once.
      EXPECT_EQ(c.ask(fd), 0) << c.name;
      errno = 0;
      EXPECT_EQ(::write(fd, piece.data(), piece.size()), -1) << c.name;
      EXPECT_NE(errno, 0) << c.name;
      EXPECT_EQ(::close(fd), 0) << c.name;
    }
  }
  EXPECT_NE(m.MountLog().find("can't open again"), std::string::npos) << m.MountLog();
  End();
}

// ErrnoFor has only the server's wording to go by, and similar words may mean opposite things:
// "file not exists" is ENOENT but "it's exists already" is EEXIST, and a failed move may be EACCES
// or EEXIST. A text it does not know becomes EIO. Add a case here when the server gains a message.
TEST(MountErrno, ServerTextsMapToErrno) {
  const std::pair<const char*, int> cases[] = {
      {"over disk usage, rejected to create the file", ENOSPC},
      {"over disk max ratio, total=10 usage=9 ratio=90.000% max_ratio=90", ENOSPC},
      {"write a file(directory) '/s/a' has been failed because of access not allow app", EACCES},
      {"fail to move file 'a', not allowed app[x]", EACCES},
      {"Delete a file(directory) '/s/a' has been failed because of ADD_ONLY folder", EACCES},
      {"Access denied '/s/a' by policy to prevent ransomware", EACCES},
      {"Can't get the information for '/s/a'", ENOENT},
      {"file not exists", ENOENT},
      {"Can't create a directory '/s/a', it's exists already", EEXIST},
      {"Target is already exists. Failed to move file from '/s/a' to '/s/b'", EEXIST},
      {"Invalid request", EINVAL},
      {"something new", EIO},
  };
  for (const auto& [text, err] : cases) EXPECT_EQ(ErrnoFor(text), err) << text;
}

}  // namespace
}  // namespace orvo::fs
