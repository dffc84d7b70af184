/*
 * Checks the web client against loopback servers. The fixture runs a cpp-httplib server on its own
 * thread for well-formed exchanges, and CannedServer sends fixed bytes over a raw socket for
 * replies that break off. Failure tests mostly compare the start and the end of a message, because
 * the cause in the middle comes from libcurl or the JSON library and may be worded differently.
 */
#include "rest/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testsupport/ports.h"

namespace rest {
namespace {

// A cpp-httplib server on a free loopback port, stopped with the fixture.
class RestRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"result": true, "key": "00ff"})", "application/json");
    });
    srv_.Get("/notjson", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"result\": tru", "application/json");
    });
    srv_.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("key manager is sealed", "text/plain");
    });
    srv_.Get("/empty404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json names = nlohmann::json::array();
      for (const auto& [k, v] : req.headers)
        if (k.rfind("X-", 0) == 0 || k.rfind("x-", 0) == 0) names.push_back(k + "=" + v);
      nlohmann::json doc = {{"method", req.method}, {"body", req.body}, {"headers", names}};
      res.set_content(doc.dump(), "application/json");
    });
    // Bound before the thread starts, so port_ is set by the time a test builds its address.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  void TearDown() override {
    while (!srv_.is_running()) std::this_thread::yield();  // stop() before listen is lost
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RestRequestTest, DecodesJsonReply) {
  auto doc = Request("GET", Url("/json"));
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ((*doc)["result"], true);
  EXPECT_EQ((*doc)["key"], "00ff");
}

TEST_F(RestRequestTest, SendsMethodBodyAndCanonicalHeaders) {
  auto doc = Request("POST", Url("/echo"), {{"x-orvo-trace", "7"}, {"X-LOUD-name", "a b"}},
                     R"({"n":1})");
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ((*doc)["method"], "POST");
  EXPECT_EQ((*doc)["body"], R"({"n":1})");
  // Arrays compare in order. The client's std::map sends "X-LOUD-name" first, because 'X' sorts
  // before 'x'. Names change case, while the value "a b" arrives untouched.
  EXPECT_EQ((*doc)["headers"], nlohmann::json({"X-Loud-Name=a b", "X-Orvo-Trace=7"}));
}

TEST_F(RestRequestTest, FailureTextsNameMethodAndAddress) {
  auto notJson = Request("GET", Url("/notjson"));
  ASSERT_FALSE(notJson.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(notJson.message().rfind("fail to parse result, ", 0), 0u) << notJson.message();
  EXPECT_TRUE(notJson.message().ends_with(", GET " + Url("/notjson")));

  EXPECT_EQ(Request("GET", Url("/boom")).message(),
            "bad result, status code[500] msg=key manager is sealed, GET " + Url("/boom"));
  EXPECT_EQ(Request("GET", Url("/empty404")).message(),
            "bad result, status code[404] msg=, GET " + Url("/empty404"));
}

TEST(RestRequest, NoServerIsARequestFailure) {
  // Nothing listens on a free port.
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/km/rest/dek";
  auto r = Request("GET", url);
  ASSERT_FALSE(r.ok());
  // A refused connection yields neither headers nor a status, which the client reports as a failed
  // request.
  EXPECT_EQ(r.message().rfind("fail to request, ", 0), 0u) << r.message();
  EXPECT_TRUE(r.message().ends_with(", GET " + url)) << r.message();
}

// Each row fails before a connection is tried, so no server is needed. The ftp address parses but
// its scheme is refused, the bracket in "[::1" is never closed, and "G T" holds a blank, which no
// method token may.
TEST(RestRequest, UnbuildableRequests) {
  struct Case {
    const char* method;
    const char* url;
  } cases[] = {
      {"GET", "127.0.0.1:8660/km/rest/dek"},  // no scheme
      {"GET", "ftp://127.0.0.1/dek"},
      {"GET", "http://[::1/dek"},
      {"G T", "http://127.0.0.1/dek"},
  };
  for (const auto& c : cases) {
    auto r = Request(c.method, c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.message().rfind("fail to build new request, ", 0), 0u) << r.message();
    EXPECT_TRUE(r.message().ends_with(std::string(", ") + c.method + " " + c.url)) << r.message();
  }
}

// A raw socket server that sends one canned reply and closes, for replies a
// well-behaved HTTP server never sends.
class CannedServer {
 public:
  // Port 0 lets the system choose, and getsockname reads the choice back. The socket listens
  // before the thread starts, so a client may connect even before accept is reached.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request is read before the reply goes out: closing a socket with unread input can
      // reset the connection and lose the reply.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached, so the join can end. The descriptor
  // is closed last, when the thread no longer uses it.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/km/rest/dek"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RestRequest, BodyCutShort) {
  {
    // Promises 100 bytes and sends 9. The headers are complete and the status is 200, so only
    // reading the body fails.
    CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\"");
    auto r = Request("GET", srv.Url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind("fail to read result, ", 0), 0u) << r.message();
    EXPECT_TRUE(r.message().ends_with(", GET " + srv.Url())) << r.message();
  }
  {
    // With 4 of 100 bytes sent, the status still leads the message and the read error follows it.
    CannedServer srv("HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nwait");
    auto r = Request("GET", srv.Url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind("bad result, status code[503], ", 0), 0u) << r.message();
    EXPECT_TRUE(r.message().ends_with(", GET " + srv.Url())) << r.message();
  }
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("accept"), "Accept");
  // A blank is not allowed in a header name, so the key comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace rest
