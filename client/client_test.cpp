// What the client library does with replies a server should never send, over
// a real socket to a peer that answers with canned bytes.
#include "client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client/login.h"

namespace orvo::client {
namespace {

// Accepts one connection, reads one request frame, answers it with the given
// bytes and keeps the connection until the client leaves.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    while (in.size() < 4 || in.size() < getU32(in.data())) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string Header(uint32_t size, const char* code) {
  std::string h;
  putU32(h, size);
  h.append(code, 4);
  return h;
}

std::string Reply(const char* code, const Request& fields) {
  packet p = fields.body();
  p.code = code;
  return p.frame();
}

std::unique_ptr<Client> ConnectTo(const CannedServer& s) {
  Options o;
  o.port = s.port();
  o.timeout = std::chrono::seconds(20);
  auto c = Client::Connect(o);
  EXPECT_TRUE(c.ok()) << c.message();
  return c.ok() ? std::move(*c) : nullptr;
}

// A reply that declares more than the protocol allows is refused before
// anything is allocated for it.
TEST(ClientReplies, OversizedFramesAreRefused) {
  struct Case {
    uint32_t size;
    std::string error;
  };
  const Case cases[] = {
      {0xFFFFFFF0u, "bad frame size 4294967280"},
      {kMaxReplyFrameSize + 1, "bad frame size " + std::to_string(kMaxReplyFrameSize + 1)},
      {7, "bad frame size 7"},
  };
  for (const auto& c : cases) {
    CannedServer server(Header(c.size, "S000") + "some bytes");
    auto client = ConnectTo(server);
    ASSERT_TRUE(client);
    auto r = client->Call("S000");
    ASSERT_FALSE(r.ok()) << c.size;
    EXPECT_EQ(r.message(), c.error);
    // The stream is out of step now, so the connection is gone.
    EXPECT_FALSE(client->Call("S000").ok());
  }
}

// Replies to posted requests are taken in order; one of another code than
// the request due means the stream is out of step, and the connection goes.
TEST(ClientReplies, AReceivedReplyMustAnswerTheRequestDue) {
  CannedServer server(Reply("S000", Request().Bool(true).Text("success").Text("9.9")));
  auto client = ConnectTo(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Post("W101", Request().Int64(1)).ok());
  auto r = client->Receive("W101");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "a reply to S000 where one to W101 was due");
  EXPECT_FALSE(client->Usable());
  EXPECT_FALSE(client->Call("S000").ok());
}

// A security key that is not hex is an error, whatever the text.
TEST(ClientReplies, SecurityKeyThatIsNotHexIsAnError) {
  for (const char* key : {"zz", "abc", "12 34", "-1"}) {
    CannedServer server(Reply("GSK1", Request().Bool(true).Text("success").Text(key)));
    auto client = ConnectTo(server);
    ASSERT_TRUE(client);
    auto st = GenerateSecurityKey(*client);
    ASSERT_FALSE(st.ok()) << key;
    EXPECT_EQ(st.message().rfind("fail to read the security key, ", 0), 0u) << st.message();
  }
}

}  // namespace
}  // namespace orvo::client
