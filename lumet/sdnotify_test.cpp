/*
 * Checks the notifier against real datagram sockets in the same process. Each test points the
 * environment variable at an address, calls the notifier and looks at the Status or at what the
 * Receiver got.
 */
#include "lumet/sdnotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace lumet {
namespace {

namespace fs = std::filesystem;

// A datagram socket standing in for the service manager's notify socket.
class Receiver {
 public:
  // name: a file path, or an abstract name written with a leading '@'.
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), name.size());
    if (name[0] == '@') sa.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // A failed socket or bind is remembered rather than thrown, so the test can assert on it and
    // print the name.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  // Closing leaves the socket file of a path name behind; TearDown removes it with the directory.
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The datagram already queued, or "" when none is.
  std::string Take() {
    char buf[512];
    // A local datagram is queued by the time sendto returns, so there is nothing to wait for, and
    // a missing one fails the test instead of hanging it.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("lumet_sdnotify_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::unsetenv(kNotifySocketEnv);
  }
  void TearDown() override {
    ::unsetenv(kNotifySocketEnv);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(NotifyTest, WithoutSocketNothingIsSent) {
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  ::setenv(kNotifySocketEnv, "", 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
}

TEST_F(NotifyTest, DeliversOneDatagramToPathAndAbstractSockets) {
  const std::string names[] = {(dir_ / "notify").string(),
                               "@lumet-sdnotify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    // Bound before the call, because sending to an address nobody has bound fails.
    Receiver r(name);
    ASSERT_TRUE(r.bound()) << name;
    ::setenv(kNotifySocketEnv, name.c_str(), 1);
    ASSERT_TRUE(NotifyServiceManager("READY=1\nSTATUS=listening").ok()) << name;
    EXPECT_EQ(r.Take(), "READY=1\nSTATUS=listening") << name;
    // An empty second read shows that both lines travelled in a single datagram.
    EXPECT_EQ(r.Take(), "") << name;
  }
}

// The first two addresses are refused before a socket is opened; the third passes those checks and
// fails in sendto.
TEST_F(NotifyTest, UnusableAddressesAreErrors) {
  const std::string cases[] = {
      "notify.sock",                          // relative: never handed out
      std::string(200, 'x').insert(0, "/"),   // longer than a socket path
      (dir_ / "nobody-listens").string(),     // no socket there
  };
  for (const auto& addr : cases) {
    ::setenv(kNotifySocketEnv, addr.c_str(), 1);
    lumet::Status st = NotifyServiceManager("READY=1");
    EXPECT_FALSE(st.ok()) << addr;
    EXPECT_NE(st.message().find("fail to notify service manager"), std::string::npos) << addr;
  }
}

}  // namespace
}  // namespace lumet
