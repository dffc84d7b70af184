// Faults from outside: a storage that fills during a write, and crowds of
// stalled and idle peers. Each must cost the affected request only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "orvoserver/files_rw_testing.h"

namespace orvo {
namespace {

using testing::Answer;
using testing::Frame;
using testing::kRw;
using testing::TestListener;
namespace fs = std::filesystem;

std::string Pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// The served root on a small tmpfs of its own (needs the right to mount).
class StorageFull : public testing::FilesRW {
 protected:
  static constexpr size_t kFsBytes = 4 << 20;

  void SetUp() override {
    mnt_ = fs::temp_directory_path() / ("orvo_full_" + std::to_string(::getpid()));
    fs::create_directories(mnt_);
    std::string opts = "size=" + std::to_string(kFsBytes) + ",mode=0755";
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      fs::remove(mnt_);
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
    rootBase = mnt_;
    FilesRW::SetUp();
  }
  void TearDown() override {
    if (!mounted_) return;
    FilesRW::TearDown();
    ::umount2(mnt_.c_str(), MNT_DETACH);
    fs::remove(mnt_);
  }

  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(StorageFull, WriteIsRefusedAndEarlierFilesStayWhole) {
  fs::create_directories(SP("/w"));
  const std::string early = Pattern(300 << 10, 'a');
  Answer e = O101("/w/early.bin", kRw);
  ASSERT_TRUE(e.ok) << e.text;
  for (size_t at = 0; at < early.size(); at += 64 << 10)
    ASSERT_TRUE(W101(e.handle, static_cast<int64_t>(at), early.substr(at, 64 << 10)).ok);
  ASSERT_TRUE(C201(e.handle).ok);
  const std::string put = Pattern(100 << 10, 'k');
  Put("/w/put.bin", put);

  // Writes of 256 KiB until the file system is full: one is refused.
  Answer big = O101("/w/big.bin", kRw);
  ASSERT_TRUE(big.ok) << big.text;
  const std::string chunk = Pattern(256 << 10, 'A');
  Answer refused;
  bool filled = false;
  int64_t at = 0;
  for (size_t i = 0; i < 2 * kFsBytes / chunk.size(); ++i, at += chunk.size()) {
    Answer w = W101(big.handle, at, chunk);
    if (!w.ok) {
      refused = w;
      filled = true;
      break;
    }
  }
  ASSERT_TRUE(filled) << "the file system never filled";
  EXPECT_FALSE(refused.text.empty());
  EXPECT_TRUE(testing::LogEventually("No space left on device")) << testing::LoggedText();

  // Earlier files are untouched, on disk and through the server.
  EXPECT_EQ(Slurp(SP("/w/early.bin")), early);
  EXPECT_EQ(Slurp(SP("/w/put.bin")), put);
  Answer r = O101("/w/early.bin", kRw, {.readonly = true});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(R101(r.handle, 0, 1000).bytes, early.substr(0, 1000));
  EXPECT_EQ(R101(r.handle, static_cast<int64_t>(early.size()) - 10, 100).bytes,
            early.substr(early.size() - 10));
  EXPECT_TRUE(C201(r.handle).ok);
  // What the full file holds up to the refusal is what was written.
  std::string stored = Slurp(SP("/w/big.bin"));
  ASSERT_GE(stored.size(), static_cast<size_t>(at));
  for (int64_t off = 0; off < at; off += chunk.size())
    ASSERT_EQ(stored.compare(off, chunk.size(), chunk), 0) << off;
  EXPECT_TRUE(C201(big.handle).ok);

  // Once space comes back, writes succeed on the same connection.
  fs::remove(SP("/w/big.bin"));
  Answer again = O101("/w/again.bin", kRw);
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(W101(again.handle, 0, chunk).ok);
  EXPECT_TRUE(C201(again.handle).ok);
  EXPECT_EQ(Slurp(SP("/w/again.bin")), chunk);
}

// A raw TCP connection from a chosen loopback address; -1 on failure.
int RawConnect(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 2000 peers that stall inside a frame and 2000 that never send do not keep
// another client from being served; at the default limits they come from
// enough addresses to stay below the per-address bound.
TEST(Crowds, StalledAndIdlePeersDoNotBlockOthers) {
  Server server;
  TestListener l(server);
  constexpr int kEach = 2000;
  constexpr int kPerAddress = 200;  // below the default per-address bound
  const std::string half = Frame(100, "S000", std::string(92, 'x')).substr(0, 50);
  std::vector<int> fds;
  fds.reserve(2 * kEach);
  for (int i = 0; i < 2 * kEach; ++i) {
    std::string from = "127.0.1." + std::to_string(1 + i / kPerAddress);
    int fd = RawConnect(l.port(), from);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
    if (i < kEach) {
      ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(half.size()));
    }
  }
  for (bool remote : {false, true}) {
    auto c = l.Connect(remote);
    ASSERT_TRUE(c);
    auto v = c->Call("S000");
    ASSERT_TRUE(v.ok()) << v.message();
    EXPECT_TRUE(v->Result());
    EXPECT_EQ(v->Text(), "2.2.0.40");
  }
  for (int fd : fds) ::close(fd);
  // Once they go, the server serves new peers from those addresses too.
  auto after = l.Connect(true);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Call("S000")->Result());
}

}  // namespace
}  // namespace orvo
