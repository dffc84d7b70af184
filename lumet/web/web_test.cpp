#include "lumet/web/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace lumet::web {
namespace {

// Sends raw bytes and returns the server's first reply (headers and a body
// of Content-Length bytes).
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // A stalled server makes recv fail after 10 seconds, which ends the loop below with whatever has
  // arrived instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, n);
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t len = 0;
    // The match must lie before the blank line, so the same text inside a body is not taken for
    // the header; 16 is the length of "Content-Length: ". Without the header len stays 0 and the
    // reply ends with its headers.
    if (size_t cl = out.find("Content-Length: "); cl != std::string::npos && cl < end) {
      len = std::stoul(out.substr(cl + 16));
    }
    // A reply can arrive in pieces: with the headers ending at offset 100 and a length of 20,
    // reading goes on until 124 bytes are there.
    if (out.size() >= end + 4 + len) break;
  }
  ::close(fd);
  return out;
}

// One web server on a free port whose docHandler echoes what it was given.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override { srv_ = Start(&seen_); }
  void TearDown() override {
    // Serve runs until Stop, so joining first would block. Stop also takes the server out of the
    // process-wide map, which matters to the next test because a Host without a port may pick any
    // entry.
    for (auto& s : started_) s->Stop();
    for (auto& t : threads_) t.join();
  }

  struct Seen {
    std::mutex mu;
    std::string path;
    std::string sessionID;
    std::map<std::string, std::string> params;
  };

  std::shared_ptr<HTTPServer> Start(Seen* seen) {
    auto srv = NewWeb(
        0,
        [seen](const std::string& path, Param& p, Session& s) {
          {
            std::lock_guard lk(seen->mu);
            seen->path = path;
            seen->sessionID = s.SessionID;
            // Each name is written on every request, with "" for an absent one, so a value from an
            // earlier request cannot leak into a later check.
            for (const char* name : {"a", "b", "domain", "message"}) {
              seen->params[name] = p.GetParam(name);
            }
          }
          if (path == "/fail") {
            p.Fail("went <wrong> & away");
            return;
          }
          p.Ret["result"] = true;
          p.Ret["a"] = p.GetParam("a");
          p.SendDoc();
        },
        nullptr);
    // Listen puts the real port in place of 0 before a test reads srv->port().
    auto port = srv->Listen();
    EXPECT_TRUE(port.ok()) << port.message();
    // The thread's own copy of srv keeps the server alive until Serve returns.
    threads_.emplace_back([srv] { srv->Serve(); });
    started_.push_back(srv);
    return srv;
  }

  httplib::Client Client() { return httplib::Client("127.0.0.1", srv_->port()); }

  Seen seen_;
  std::shared_ptr<HTTPServer> srv_;
  std::vector<std::shared_ptr<HTTPServer>> started_;
  std::vector<std::thread> threads_;
};

TEST_F(WebTest, GetParamByMethod) {
  struct Case {
    const char* name;
    std::string method, target, contentType, body;
    std::string wantA, wantB;
  };
  // Part a is a plain value; part b has a filename, which makes it a file, so GetParam("b") must
  // give "".
  const std::string mp =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom-part\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"; filename=\"f.txt\"\r\n\r\nfile-bytes\r\n"
      "--XyZ--\r\n";
  // In a form POST the body wins over the query, as a=body over a=q, while b, found only in the
  // query, still comes through as qb. In a multipart POST the query wins over the parts.
  const Case cases[] = {
      {"GET reads the query, first value wins", "GET", "/x?a=1&a=2&b=%3Cx%3E+y", "", "", "1",
       "<x> y"},
      {"POST form body comes before the query", "POST", "/x?a=q&b=qb",
       "application/x-www-form-urlencoded", "a=body&a=body2", "body", "qb"},
      {"POST with another body type reads only the query", "POST", "/x?a=q", "text/plain",
       "a=body", "q", ""},
      {"POST multipart: query before parts, files are not values", "POST", "/x?a=q",
       "multipart/form-data; boundary=XyZ", mp, "q", ""},
      {"POST multipart value part", "POST", "/x", "multipart/form-data; boundary=XyZ", mp,
       "from-part", ""},
      {"PUT sees nothing", "PUT", "/x?a=1&b=2", "application/x-www-form-urlencoded", "a=3", "",
       ""},
      {"DELETE sees nothing", "DELETE", "/x?a=1", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.contentType.empty()) req += "Content-Type: " + c.contentType + "\r\n";
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string reply = RawExchange(srv_->port(), req + c.body);
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << c.name << "\n" << reply;
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.params["a"], c.wantA) << c.name;
    EXPECT_EQ(seen_.params["b"], c.wantB) << c.name;
    EXPECT_EQ(seen_.path, "/x") << c.name;
  }
}

TEST_F(WebTest, SendDocWritesSortedEscapedJSONWithNewline) {
  auto cli = Client();
  auto r = cli.Get("/doc?a=%3Cb%3E%26");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(r->body, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"result\":true}\n");

  r = cli.Get("/fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"message\":\"went \\u003cwrong\\u003e \\u0026 away\",\"result\":false}\n");
}

// EncodeDoc itself adds no newline; the one at the end of a reply comes after it. Keys come out
// sorted although the document lists z first.
TEST(EncodeDoc, Values) {
  nlohmann::json doc = {{"z", 1}, {"b", false}, {"m", "x\"y\n"}, {"a", nlohmann::json::array()}};
  EXPECT_EQ(EncodeDoc(doc), "{\"a\":[],\"b\":false,\"m\":\"x\\\"y\\n\",\"z\":1}");
  // Broken UTF-8 from a request parameter must not fail the reply.
  EXPECT_EQ(EncodeDoc(nlohmann::json{{"m", std::string("a\xff")}}), "{\"m\":\"a\xef\xbf\xbd\"}");
}

// The client keeps no cookies, so the second request sends the id by hand, behind another cookie
// to show that the name is found anywhere in the header.
TEST_F(WebTest, CookieIsGivenOnceAndThenRenewed) {
  auto cli = Client();
  auto first = cli.Get("/a");
  ASSERT_TRUE(first);
  std::string cookie = first->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("lumetsessionID=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find(" GMT; SameSite=None"), std::string::npos) << cookie;
  // "lumetsessionID=" takes 15 characters, and the id is the 36 after it.
  std::string id = cookie.substr(15, 36);
  {
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.sessionID, id);
  }

  auto again = cli.Get("/a", {{"Cookie", "other=1; lumetsessionID=" + id}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  {
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.sessionID, id);
  }

  auto unknown = cli.Get("/a", {{"Cookie", "lumetsessionID=not-a-session"}});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->has_header("Set-Cookie"));
}

// The expiry is 24 hours after the given time, so 14 Nov becomes 15 Nov at the same clock time.
// Default leaves SameSite out, and Secure comes before SameSite.
TEST(SessionCookie, Attributes) {
  auto t = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20
  EXPECT_EQ(SessionCookie("id1", t, SameSite::Lax, false),
            "lumetsessionID=id1; Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT; SameSite=Lax");
  EXPECT_EQ(SessionCookie("id1", t, SameSite::Strict, true),
            "lumetsessionID=id1; Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT; Secure; "
            "SameSite=Strict");
  EXPECT_EQ(SessionCookie("id1", t, SameSite::Default, false),
            "lumetsessionID=id1; Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT");
}

// The reply text speaks of size, but these small bodies get it too: it answers a failed parse
// whatever the cause.
TEST_F(WebTest, BrokenMultipartIsRefusedWith400) {
  struct Case {
    const char* name;
    std::string contentType, body;
  };
  const Case cases[] = {
      {"no boundary", "multipart/form-data", "--XyZ\r\n\r\n"},
      {"body without the boundary", "multipart/form-data; boundary=XyZ", "just some bytes"},
      {"part never closed", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    auto r = cli.Post("/push", c.body, c.contentType.c_str());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->body, "FILE_TOO_BIG - Bad Request") << c.name;
  }
  // The server goes on serving.
  auto r = cli.Get("/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The value is 17 bytes, one over the limit of 16, which is set before the first request.
TEST_F(WebTest, MultipartValuesBeyondMaxMemoryAreRefused) {
  srv_->maxMemory = 16;
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                     std::string(17, 'x') + "\r\n--XyZ--\r\n";
  auto r = Client().Post("/x", body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "FILE_TOO_BIG - Bad Request");
}

// The connection goes to srv_, but the handler that runs is the second server's, so the path must
// show up in other. The host name "example" plays no part.
TEST_F(WebTest, HostPortPicksTheServer) {
  Seen other;
  auto second = Start(&other);
  // Sent to the first server, but naming the second one's port.
  auto r = Client().Get("/via-host", {{"Host", "example:" + std::to_string(second->port())}});
  ASSERT_TRUE(r);
  std::lock_guard lk(other.mu);
  EXPECT_EQ(other.path, "/via-host");
}

// The target is 100001 characters with its slash. The request after it shows that refusing one
// does not take the server down.
TEST_F(WebTest, OverlongTargetDoesNotReachTheHandler) {
  std::string reply = RawExchange(
      srv_->port(), "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 414", 0), 0u) << reply.substr(0, 300);
  auto r = Client().Get("/still-alive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A stop that comes before the serving thread has begun must still end it:
// the library alone would lose the stop and serve for ever.
TEST_F(WebTest, StopBeforeServeBeginsEndsServe) {
  for (bool stopFirst : {true, false}) {
    auto srv = NewWeb(0, [](const std::string&, Param& p, Session&) { p.SendDoc(); }, nullptr);
    ASSERT_TRUE(srv->Listen().ok());
    if (stopFirst) srv->Stop();
    std::thread serving([srv] { EXPECT_TRUE(srv->Serve().ok()); });
    if (!stopFirst) srv->Stop();  // races the thread's start
    serving.join();
  }
}

}  // namespace
}  // namespace lumet::web
