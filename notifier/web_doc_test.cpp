// The HTTP routes over real HTTP requests, with real push clients.
#include "notifier/web_doc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumet/log.h"
#include "notifier/listener.h"
#include "notifier/test_client.h"
#include "testsupport/files.h"
#include "testsupport/secrets.h"

namespace notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The leading number counts what follows the four digits: two colons and the three-digit code make
// 5, and the 18 characters of text bring it to 23. The expected frames below follow the same sum,
// so "hello" gives 0010.
const std::string kAccepted = "0023:002:true: auth ignored";

// Runs the push listener and the web server in one process around a shared registry, so a test can
// send an HTTP request and watch the resulting frame arrive on a real push connection. Each test
// gets its own servers, ports and log directory.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        testsupport::ScanLogDir((fs::temp_directory_path() / "notifier-web-XXXXXX").string());
    // mkdtemp replaces the X's inside tmpl itself, which is why it gets the writable buffer and
    // logDir_ is taken from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    logDir_ = tmpl;
    lumet::InitLog(logDir_, lumet::kLogTraceBit | lumet::kLogInfoBit | lumet::kLogWarnBit, 0,
                   true);

    reg_ = std::make_unique<notifier>(notifier::Options{});
    lis_ = std::make_unique<pushListener>(*reg_);
    // Port 0 lets the system choose a free port, so tests running in parallel do not collide; the
    // chosen one is kept for Join.
    pushPort_ = *lis_->Listen(0);
    threads_.emplace_back([this] { lis_->Serve(); });

    testsupport::NoteSecret("tok-123", "access-token");
    docs_ = std::make_unique<webDoc>(*reg_, "tok-123");
    // The handler lambda reads docs_ on each request, so docs_ is created before the server starts
    // and is released only after its thread has been joined.
    web_ = lumet::web::NewWeb(
        0,
        [this](const std::string& path, lumet::web::Param& p, lumet::web::Session& s) {
          docs_->docHandler(path, p, s);
        },
        [] { return std::make_shared<session>(); });
    web_->sameSite = lumet::web::SameSite::Lax;
    // Listening happens here rather than on the serving thread, so the port is known and
    // connections can queue by the time a test sends its first request.
    ASSERT_TRUE(web_->Listen().ok());
    threads_.emplace_back([this] { web_->Serve(); });
  }
  void TearDown() override {
    // The order matters: once both servers are stopped and their threads joined, no request can
    // start another background task. docs_ then waits for the remaining ones, which still use the
    // registry, and reg_ goes after everything that refers to it.
    web_->Stop();
    lis_->Stop();
    for (auto& t : threads_) t.join();
    docs_.reset();  // waits for background deliveries
    lis_.reset();
    reg_.reset();
    lumet::ResetLogForTest();
    testsupport::RemoveUnlessScanned(logDir_);
  }

  // Reading the acceptance frame before returning means the session is registered, so a push
  // issued right afterwards finds it.
  std::unique_ptr<PushClient> Join(const std::string& line) {
    auto c = std::make_unique<PushClient>(pushPort_);
    EXPECT_TRUE(c->Hello(line));
    EXPECT_EQ(c->ReadFrame(), kAccepted) << line;
    return c;
  }

  // A new client per call: httplib keeps no cookies, so requests share no HTTP session unless a
  // test passes the cookie itself.
  httplib::Client Http() { return httplib::Client("127.0.0.1", web_->port()); }

  // Neither a failed request nor a malformed body throws: the first gives an object that matches
  // no expected answer, the second a discarded JSON value, and the caller's comparison then fails
  // with both sides printed.
  json Get(const std::string& target) {
    auto r = Http().Get(target.c_str());
    if (!r) return json{{"http", "failed"}};
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << target;
    return json::parse(r->body, nullptr, false);
  }

  // Everything logged so far.
  std::string Log() {
    lumet::FlushLog();
    return testsupport::ReadTree(logDir_);
  }
  // Waits for a background task's log line.
  bool Logged(const std::string& text) {
    // Polls up to 2000 times with 5 ms pauses, so a missing line fails after 10 seconds plus the
    // time spent reading the log.
    for (int i = 0; i < 2000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string logDir_;
  std::unique_ptr<notifier> reg_;
  std::unique_ptr<pushListener> lis_;
  std::unique_ptr<webDoc> docs_;
  std::shared_ptr<lumet::web::HTTPServer> web_;
  // Joined in TearDown; destroying a std::thread that is still joinable would end the process.
  std::vector<std::thread> threads_;
  int pushPort_ = 0;
};

TEST_F(RoutesTest, PushToConnectedAndUnknownUser) {
  auto alice = Join("acme:alice");
  auto r = Http().Get("/push?domain=acme&userId=alice&message=hello");
  ASSERT_TRUE(r);
  // Compares the raw text, not parsed JSON, to pin the exact bytes: keys in alphabetical order, no
  // spaces and a final newline.
  EXPECT_EQ(r->body,
            "{\"domain\":\"acme\",\"message\":\"success\",\"result\":true,\"userId\":\"alice\"}\n");
  EXPECT_EQ(alice->ReadFrame(), "0010:001:hello");
  EXPECT_NE(Log().find("INFO:"), std::string::npos);
  EXPECT_NE(Log().find("Push message(hello) has been sent to 'alice@acme'"), std::string::npos);

  // A form POST reaches the same route.
  auto p = Http().Post("/push", "domain=acme&userId=alice&message=a%26b",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::parse(p->body)["result"], true);
  EXPECT_EQ(alice->ReadFrame(), "0008:001:a&b");

  // The reply has domain and userId although the push failed, since the handler sets them
  // beforehand.
  EXPECT_EQ(Get("/push?domain=acme&userId=nobody&message=hi"),
            (json{{"result", false},
                  {"message", "Push message(hi) has been failed send to 'nobody@acme'"},
                  {"domain", "acme"},
                  {"userId", "nobody"}}));
  EXPECT_NE(Log().find("WARN:"), std::string::npos) << "Fail logs at warning level";
}

TEST_F(RoutesTest, PushAsyncAnswersAtOnceAndDeliversLater) {
  auto alice = Join("acme:alice");
  const json ok{{"result", true}, {"message", "success"}};
  EXPECT_EQ(Get("/pushAsync?domain=acme&userId=alice&message=later"), ok);
  EXPECT_EQ(alice->ReadFrame(), "0010:001:later");
  EXPECT_TRUE(Logged("Push(Async) message(later) has been sent to 'alice@acme'"));

  // The answer is the same as for a delivered message; only the log tells the two apart.
  EXPECT_EQ(Get("/pushAsync?domain=nowhere&userId=alice&message=lost"), ok);
  EXPECT_TRUE(Logged("Push(Async) message(lost) has been failed sent to 'alice@nowhere'"));
}

TEST_F(RoutesTest, PushMultiUserTriesEveryListedID) {
  auto a = Join("acme:a");
  auto b = Join("acme:b");
  auto c = Join("acme:c");
  EXPECT_EQ(Get("/pushMultiUser?domain=acme&users=a,b,,c&message=m"),
            (json{{"result", true}, {"message", "success"}}));
  for (auto* cl : {a.get(), b.get(), c.get()}) EXPECT_EQ(cl->ReadFrame(), "0006:001:m");
  // The task logs after each push, so c may have its frame before the line is written. Once this
  // last line is there, the earlier IDs have theirs too, and one reading of the log is enough for
  // the checks below.
  EXPECT_TRUE(Logged("Push message(m) has been sent to 'c@acme'"));
  std::string log = Log();
  EXPECT_NE(log.find("Push message(m) has been failed sent to '@acme'"), std::string::npos)
      << "the empty ID between the commas is tried too";
  // The opening quote keeps the searches apart: "to '@acme'" matches the empty ID alone, not
  // 'b@acme'. The positions show that one task works through the list from left to right.
  EXPECT_LT(log.find("to 'b@acme'"), log.find("to '@acme'"));
  EXPECT_LT(log.find("to '@acme'"), log.find("to 'c@acme'"));
}

TEST_F(RoutesTest, Broadcast) {
  auto aliceA = Join("acme:alice");
  auto bobA = Join("acme:bob");
  auto aliceB = Join("beta:alice");
  auto carolB = Join("beta:carol");

  // Everyone but alice, in every domain.
  EXPECT_EQ(Get("/broadcast?message=m1&exceptUsreId=alice"),
            (json{{"result", true}, {"message", "success"}, {"exceptUserId", "alice"}}));
  // Each broadcast runs on its own thread, so these reads also make sure m1 has reached bob and
  // carol before m2 is requested; otherwise the two could arrive in either order.
  EXPECT_EQ(bobA->ReadFrame(), "0007:001:m1");
  EXPECT_EQ(carolB->ReadFrame(), "0007:001:m1");
  EXPECT_TRUE(Logged("Try to broadcast message(m1) for all user except the user 'alice'"));

  // The correctly spelled name is not the parameter: nobody is left out.
  EXPECT_EQ(Get("/broadcast?message=m2&exceptUserId=alice"),
            (json{{"result", true}, {"message", "success"}}));
  for (auto* cl : {aliceA.get(), bobA.get(), aliceB.get(), carolB.get()}) {
    EXPECT_EQ(cl->ReadFrame(), "0007:001:m2") << "alice got nothing before m2";
  }
  // The space and newline belong to the expected text: they tell this line from the one that goes
  // on with "except the user".
  EXPECT_TRUE(Logged("Try to broadcast message(m2) for all user \n"));

  // One domain, with and without an excepted user.
  EXPECT_EQ(Get("/broadcast?message=m3&domain=beta"),
            (json{{"result", true}, {"message", "success"}, {"domain", "beta"}}));
  EXPECT_EQ(aliceB->ReadFrame(), "0007:001:m3");
  EXPECT_EQ(carolB->ReadFrame(), "0007:001:m3");
  EXPECT_EQ(Get("/broadcast?message=m4&domain=acme&exceptUsreId=bob"),
            (json{{"result", true},
                  {"message", "success"},
                  {"domain", "acme"},
                  {"exceptUserId", "bob"}}));
  EXPECT_EQ(aliceA->ReadFrame(), "0007:001:m4");
  EXPECT_TRUE(Logged("Try to broadcast message(m4) for the domain 'acme' except the user 'bob'"));

  // A direct push serves as a marker: if it is the next frame bob reads, nothing was queued before
  // it, and the test need not wait for a time-out to show that.
  ASSERT_TRUE(reg_->push({"acme", "", "bob"}, {kCodeMessage, "direct"}));
  EXPECT_EQ(bobA->ReadFrame(), "0011:001:direct") << "m3 and m4 never reached bob";
}

TEST_F(RoutesTest, IsAliveUntilTheDeadConnectionIsFound) {
  auto alice = Join("acme:alice");
  const json alive{{"result", true}, {"message", "success"}, {"domain", "acme"}, {"userId", "alice"}};
  const json gone{{"result", false}, {"message", ""}, {"domain", "acme"}, {"userId", "alice"}};
  EXPECT_EQ(Get("/isAlive?domain=acme&userId=alice"), alive);
  alice->Abort();
  EXPECT_EQ(Get("/isAlive?domain=acme&userId=alice"), alive) << "nothing has written to it yet";
  // Called directly instead of starting the heartbeat, so the failed write and the removal of the
  // user are over before the next request asks.
  reg_->broadcast({kCodeHeartbeat, "!"});  // what the heartbeat does
  EXPECT_EQ(Get("/isAlive?domain=acme&userId=alice"), gone);
  EXPECT_EQ(Get("/isAlive?domain=nowhere&userId=alice")["result"], false);
}

TEST_F(RoutesTest, RejectUser) {
  // The session has a channel but the request names only the user, which shows that rejecting
  // covers sessions on a channel.
  auto alice = Join("acme:(phone)alice");
  const json ok{{"result", true}, {"message", "success"}};
  EXPECT_EQ(Get("/rejectUser?domain=acme&userId=alice"), ok);
  EXPECT_TRUE(alice->ClosedByPeer());
  EXPECT_EQ(Get("/isAlive?domain=acme&userId=alice")["result"], false);
  EXPECT_TRUE(Logged("user rejected, 'alice@acme'"));
  EXPECT_EQ(Get("/rejectUser?domain=nowhere&userId=alice"), ok);
}

TEST_F(RoutesTest, AuthHandsOutTheConfiguredToken) {
  EXPECT_EQ(Get("/auth"), (json{{"result", true}, {"message", "success"}, {"token", "tok-123"}}));
}

TEST_F(RoutesTest, UnknownRoutes) {
  const json fail{{"result", false}, {"message", "Unrecognized document!"}};
  // Lookup is by exact path: a different case, a trailing slash or a further segment misses the
  // table, while the query is not part of the path.
  for (const char* path : {"/", "/Push", "/push/", "/push/more", "/nothing?domain=acme"}) {
    EXPECT_EQ(Get(path), fail) << path;
  }
  EXPECT_TRUE(Logged("Unrecognized document!"));
}

TEST_F(RoutesTest, PutSeesNoParameters) {
  auto alice = Join("acme:alice");
  auto r = Http().Put("/push?domain=acme&userId=alice&message=x", "domain=acme",
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  // Neither the query nor the form body of a PUT reaches GetParam, so the handler sees empty
  // strings and pushes to an empty user in an empty domain.
  EXPECT_EQ(json::parse(r->body),
            (json{{"result", false},
                  {"message", "Push message() has been failed send to '@'"},
                  {"domain", ""},
                  {"userId", ""}}));
  // Alice's first frame being this one shows that the PUT delivered nothing to her.
  ASSERT_TRUE(reg_->push({"acme", "", "alice"}, {kCodeMessage, "first"}));
  EXPECT_EQ(alice->ReadFrame(), "0010:001:first");
}

TEST_F(RoutesTest, CookieIsGivenOnce) {
  auto first = Http().Get("/auth");
  ASSERT_TRUE(first);
  std::string cookie = first->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("lumetsessionID=", 0), 0u);
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // Sends back only the name=value part, cut at the first ';', as a browser would; attributes such
  // as SameSite are not returned to the server.
  auto second = Http().Get("/auth", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_header("Set-Cookie"));
}

TEST_F(RoutesTest, BrokenMultipartBody) {
  auto alice = Join("acme:alice");
  // The body stops inside its first part, without a closing boundary, so the request is refused
  // with 400 instead of running the push with the fields read so far.
  auto r = Http().Post("/push", "--b\r\nContent-Disposition: form-data; name=\"domain\"\r\n\r\nacme",
                       "multipart/form-data; boundary=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "FILE_TOO_BIG - Bad Request");

  std::string good =
      "--b\r\nContent-Disposition: form-data; name=\"domain\"\r\n\r\nacme\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"userId\"\r\n\r\nalice\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nvia multipart\r\n--b--\r\n";
  // The same route with a complete body ending in "--b--" works, so the refusal above comes from
  // the broken body and not from multipart as such.
  r = Http().Post("/push", good, "multipart/form-data; boundary=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["result"], true);
  EXPECT_EQ(alice->ReadFrame(), "0018:001:via multipart");
}

}  // namespace
}  // namespace notify
