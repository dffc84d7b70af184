// Switching a file between plain and encrypted form: a process killed at any
// point of a switch leaves the file whole in one form or the other, a change
// made while the copy runs is not lost, and start-up clears what a killed
// switch left behind.
#include "orvoserver/endecswitch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "crypto/cryptofile.h"
#include "lumet/file.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "switching-key-0123456789abcdefgh";  // 32 bytes

std::string Pattern(size_t n) {
  std::string b(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

void PutFile(const fs::path& path, const std::string& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

// The plaintext the file at `path` holds, whichever its form.
std::string PlainOf(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  crypto::CryptoFileHeader h;
  std::string out;
  if (h.Read(fd)) {
    auto r = crypto::CryptoFile(kKey).Read(fd, 0, h.FileSize);
    out = r.ok() ? *r : "<unreadable: " + r.message() + ">";
  } else {
    out = lumet::ReadWholeFile(path.string()).value_or("<unreadable>");
  }
  ::close(fd);
  return out;
}

bool IsEncrypted(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  crypto::CryptoFileHeader h;
  bool valid = fd >= 0 && h.Read(fd);
  if (fd >= 0) ::close(fd);
  return valid;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "endecswitch_XXXXXX").string();
    dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "store" / "sub");
    fs::create_directories(dir / "temp");
    store = beneath::Folder::Open((dir / "store").string());
    temp = beneath::Folder::Open((dir / "temp").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path Live() const { return dir / "store" / "sub" / "big.bin"; }
  // The file in the form a switch starts from.
  void PutStart(const std::string& plain, bool encrypt) {
    PutFile(Live(), plain);
    if (!encrypt) {
      auto out = switchFileForm(temp, store, "sub/big.bin", crypto::CryptoFile(kKey), true);
      ASSERT_EQ(out.kind, SwitchOutcome::Converted) << out.error.message();
    }
  }

  fs::path dir;
  beneath::Folder store, temp;
};

// The file calls of the conversion, stopping the process after the n-th
// write until the parent kills it.
class StopAfterWrites : public crypto::FileIO {
 public:
  StopAfterWrites(int n, int signalFd) : left_(n), fd_(signalFd) {}
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    ssize_t w = FileIO::Pwrite(fd, buf, n, offset);
    if (--left_ == 0) Stop(fd_);
    return w;
  }
  static void Stop(int signalFd) {
    (void)!::write(signalFd, "s", 1);
    for (;;) ::pause();
  }

 private:
  int left_;
  int fd_;
};

struct KillPoint {
  int afterWrites = 0;  // stop after this many writes of the conversion; 0: none
  std::string step;     // or at this step of the switch
};

// Runs a switch in a child process that stops at the point; answers
// whether the point was reached (the child was then killed with SIGKILL) or
// the switch ended first.
bool SwitchKilledAt(const beneath::Folder& temp, const beneath::Folder& store, bool encrypt,
                    const KillPoint& at) {
  int p[2];
  if (::pipe(p) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    StopAfterWrites io(at.afterWrites, p[1]);
    crypto::CryptoFile cipher(kKey, io);
    SwitchHook hook = [&](std::string_view step) {
      if (step == at.step) StopAfterWrites::Stop(p[1]);
    };
    (void)switchFileForm(temp, store, "sub/big.bin", cipher, encrypt, hook);
    (void)!::write(p[1], "d", 1);
    ::_exit(0);
  }
  ::close(p[1]);
  char c = 0;
  (void)!::read(p[0], &c, 1);
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || c == 'd');
  return c == 's';
}

TEST_F(SwitchTest, KilledAnywhereTheFileReadsAsBefore) {
  // Nine pieces of the conversion, the last a short one.
  const std::string plain = Pattern((2 << 20) + 5);
  for (bool encrypt : {true, false}) {
    std::vector<KillPoint> points;
    for (const char* step : {"created", "flushed", "renamed", "synced"}) points.push_back({0, step});
    for (int n = 1; n < 1000; ++n) points.push_back({n, ""});
    int writePoints = 0;
    for (const KillPoint& at : points) {
      const std::string what = std::string(encrypt ? "encrypt" : "decrypt") + " stopped " +
                               (at.step.empty() ? "after write " + std::to_string(at.afterWrites)
                                                : "at " + at.step);
      PutStart(plain, encrypt);
      const bool reached = SwitchKilledAt(temp, store, encrypt, at);
      ASSERT_EQ(PlainOf(Live()), plain) << what;
      // The rename is the one moment the form changes (a child that was not
      // stopped ran the whole switch).
      const bool renamed = at.step == "renamed" || at.step == "synced" || !reached;
      EXPECT_EQ(IsEncrypted(Live()), renamed == encrypt) << what;
      // What a next start clears, and only that.
      auto gone = removeSwitchLeftovers((dir / "temp").string());
      ASSERT_TRUE(gone.ok()) << gone.message();
      EXPECT_EQ(gone->size(), reached && !renamed ? 1u : 0u) << what;
      EXPECT_TRUE(Names(dir / "temp").empty()) << what;
      EXPECT_EQ(Names(dir / "store" / "sub"), std::vector<std::string>{"big.bin"}) << what;
      if (!at.step.empty()) {
        EXPECT_TRUE(reached) << what;
        continue;
      }
      if (!reached) break;  // the whole conversion ran: every write was a kill point
      ++writePoints;
    }
    // A header, then one write per piece (or the pieces alone).
    EXPECT_GE(writePoints, 9) << encrypt;
  }
}

TEST_F(SwitchTest, ChangeDuringTheCopyIsKept) {
  const std::string plain = Pattern(100000);
  for (bool encrypt : {true, false}) {
    PutStart(plain, encrypt);
    int copies = 0;
    const std::string tail = "written while the copy ran";
    SwitchHook hook = [&](std::string_view step) {
      if (step != "flushed" || copies++ > 0) return;
      // A writer of the old form, as a request that passed the wait before
      // the switch began would be.
      int fd = ::open(Live().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (encrypt) {
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), plain.size()),
                  static_cast<ssize_t>(tail.size()));
      } else {
        ASSERT_TRUE(crypto::CryptoFile(kKey).Write(fd, plain.size(), tail).ok());
      }
      ::close(fd);
    };
    auto out = switchFileForm(temp, store, "sub/big.bin", crypto::CryptoFile(kKey), encrypt, hook);
    EXPECT_EQ(out.kind, SwitchOutcome::Converted) << encrypt << " " << out.error.message();
    EXPECT_EQ(copies, 2) << encrypt;
    EXPECT_EQ(IsEncrypted(Live()), encrypt);
    EXPECT_EQ(PlainOf(Live()), plain + tail) << encrypt;
    EXPECT_TRUE(Names(dir / "temp").empty());
  }
}

TEST_F(SwitchTest, OutcomesAndWhatStaysBehind) {
  PutFile(dir / "store" / "plain.txt", "plain text");
  fs::create_symlink("sub/big.bin", dir / "store" / "link");
  PutFile(Live(), "behind a link");
  crypto::CryptoFile cipher(kKey);
  struct Case {
    const char* name;
    std::string rel;
    bool encrypt;
    SwitchOutcome::Kind kind;
  };
  const Case cases[] = {
      {"plain, wanted plain", "plain.txt", false, SwitchOutcome::AlreadyInForm},
      {"plain to encrypted", "plain.txt", true, SwitchOutcome::Converted},
      {"encrypted, wanted encrypted", "plain.txt", true, SwitchOutcome::AlreadyInForm},
      {"encrypted to plain", "plain.txt", false, SwitchOutcome::Converted},
      {"missing", "none.txt", true, SwitchOutcome::ConvertFailed},
      {"a directory", "sub", true, SwitchOutcome::ConvertFailed},
  };
  for (const auto& c : cases) {
    auto out = switchFileForm(temp, store, c.rel, cipher, c.encrypt);
    EXPECT_EQ(out.kind, c.kind) << c.name << ": " << out.error.message();
    EXPECT_TRUE(Names(dir / "temp").empty()) << c.name;
  }
  EXPECT_EQ(PlainOf(dir / "store" / "plain.txt"), "plain text");

  // A switch through a link converts the file it leads to and keeps the link.
  auto live = liveEntry(store, "link");
  ASSERT_TRUE(live.ok()) << live.message();
  EXPECT_EQ(*live, "sub/big.bin");
  EXPECT_EQ(switchFileForm(temp, store, *live, cipher, true).kind, SwitchOutcome::Converted);
  EXPECT_TRUE(fs::is_symlink(dir / "store" / "link"));
  EXPECT_TRUE(IsEncrypted(Live()));
  fs::create_symlink("/etc/hostname", dir / "store" / "outside");
  EXPECT_FALSE(liveEntry(store, "outside").ok());

  // A switching directory on another file system: the rename fails, the
  // file keeps its form and no copy stays behind.
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    std::string t = "/dev/shm/endecswitch_XXXXXX";
    fs::path shm = ::mkdtemp(t.data());
    auto elsewhere = beneath::Folder::Open(shm.string());
    auto out = switchFileForm(elsewhere, store, "plain.txt", cipher, true);
    EXPECT_EQ(out.kind, SwitchOutcome::RenameFailed) << out.error.message();
    EXPECT_FALSE(IsEncrypted(dir / "store" / "plain.txt"));
    EXPECT_TRUE(Names(shm).empty());
    fs::remove_all(shm);
  }
}

TEST(SwitchLeftovers, OnlyTemporaryFilesAreRemoved) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"encrypt1765000000000000000", true}, {"decrypt42", true},   {"encrypt", false},
      {"decrypt12x", false},                {"notes.txt", false},  {"xencrypt1", false},
  };
  std::string t = (fs::temp_directory_path() / "leftovers_XXXXXX").string();
  fs::path dir = ::mkdtemp(t.data());
  for (const auto& c : cases) PutFile(dir / c.name, "x");
  fs::create_directory(dir / "encrypt7");  // a folder is not ours to remove
  auto gone = removeSwitchLeftovers(dir.string());
  ASSERT_TRUE(gone.ok()) << gone.message();
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
    EXPECT_EQ(std::count(gone->begin(), gone->end(), c.name), c.removed ? 1 : 0) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "encrypt7"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo
