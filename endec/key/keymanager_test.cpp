/*
 * Tests the client from both ends. The StandInKeyManager cases start a Key Manager process and
 * fetch from it; ReplyShapes runs an in-process HTTP server that sends whatever a test sets, well
 * formed or not. KeyFieldFor wraps a DEK the way the client expects, and ExpectSameKey judges the
 * fetched DEK by what it deciphers. The last tests cover which addresses may be used: plain http
 * by host, and https by certificate.
 */
#include "endec/key/keymanager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <netdb.h>
#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "endec/key/fixed_iv.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "util/hex.h"
#include "util/run.h"

namespace endec {
namespace {

using keymanager_testing::KeyManagerProcess;
using keymanager_testing::kTestHwAddrs;

// The process id and the counter keep names apart between processes and between calls. What an
// earlier run left under the same name is removed, and the directory itself is not created here.
std::string UniqueDir(const std::string& tag) {
  static int counter = 0;
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("km-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  return dir.string();
}

// What a Key Manager on a machine with kTestHwAddrs sends for this DEK.
std::string KeyFieldFor(std::string_view dek) {
  // These are the steps NewDEKWithKeyManager undoes in reverse: machine key, AES-128-CBC with the
  // fixed IV, then hexadecimal.
  auto macKey = util::KeyWithMac(16, util::FixedHwAddrs(kTestHwAddrs));
  crypto::AES128 aes;
  EXPECT_TRUE(aes.Init(*macKey, kFixedIV).ok());
  return util::HexEncode(*aes.Encrypt(dek, true));
}

// The client holds the DEK it was sent when it deciphers what that DEK
// enciphered.
void ExpectSameKey(const DEK& got, std::string clear) {
  // DEK has no accessor for its key, so the two are compared by behaviour. AES-128 takes only the
  // first 16 bytes, so this says nothing about later ones. The argument is by value because
  // FromClear wipes it.
  DEK want = DEK::FromClear(clear);
  auto sealed = want.Encrypt("probe value");
  ASSERT_TRUE(sealed.ok());
  auto opened = got.Decrypt(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(*opened, "probe value");
}

TEST(KeyManagerURL, EnvironmentOverridesDefault) {
  unsetenv(kKeyManagerURLEnv);
  EXPECT_EQ(KeyManagerURL(), "http://127.0.0.1:8660/km/rest/dek");
  setenv(kKeyManagerURLEnv, "", 1);
  EXPECT_EQ(KeyManagerURL(), "http://127.0.0.1:8660/km/rest/dek");
  setenv(kKeyManagerURLEnv, "http://127.0.0.1:9999/km/rest/dek", 1);
  EXPECT_EQ(KeyManagerURL(), "http://127.0.0.1:9999/km/rest/dek");
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  unsetenv(kKeyManagerURLEnv);
}

TEST(StandInKeyManager, GeneratedDEKReachesTheClient) {
  auto km = KeyManagerProcess::Start({.stateDir = UniqueDir("gen")});
  ASSERT_TRUE(km.ok()) << km.message();
  auto dek = NewDEKWithKeyManager((*km)->Url(), util::FixedHwAddrs(kTestHwAddrs));
  ASSERT_TRUE(dek.ok()) << dek.message();
  // Read from the process and not through the client, so the comparison below does not rest on the
  // code under test.
  auto stored = (*km)->Dek();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(dek->size(), 32u);
  ExpectSameKey(*dek, *stored);
}

TEST(StandInKeyManager, StateSurvivesRestart) {
  std::string dir = UniqueDir("restart");
  // Kept outside the inner scope, which destroys the first process handle before the second start
  // on the same directory.
  crypto::Bytes first;
  {
    auto km = KeyManagerProcess::Start({.stateDir = dir});
    ASSERT_TRUE(km.ok()) << km.message();
    first = *(*km)->Dek();
  }
  auto km = KeyManagerProcess::Start({.stateDir = dir});
  ASSERT_TRUE(km.ok()) << km.message();
  EXPECT_EQ(*(*km)->Dek(), first);
  auto dek = NewDEKWithKeyManager((*km)->Url(), util::FixedHwAddrs(kTestHwAddrs));
  ASSERT_TRUE(dek.ok()) << dek.message();
  ExpectSameKey(*dek, first);
  // The mask keeps the permission bits and drops others such as set-user-ID; what remains must be
  // exactly 0600.
  EXPECT_EQ(std::filesystem::status(dir + "/dek").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(StandInKeyManager, ShortDEK) {
  auto km = KeyManagerProcess::Start({.stateDir = UniqueDir("short"), .dek = "dek5!"});
  ASSERT_TRUE(km.ok()) << km.message();
  auto dek = NewDEKWithKeyManager((*km)->Url(), util::FixedHwAddrs(kTestHwAddrs));
  ASSERT_TRUE(dek.ok()) << dek.message();
  // The size is that of the key as sent. Filling up to 16 bytes happens when AES is keyed and does
  // not change the stored DEK.
  EXPECT_EQ(dek->size(), 5u);
  ExpectSameKey(*dek, "dek5!");
}

TEST(StandInKeyManager, MachineIdentityMustMatch) {
  // A fixed DEK so the wrong machine key fails the padding check for sure.
  auto km = KeyManagerProcess::Start(
      {.stateDir = UniqueDir("other"), .dek = "0123456789abcdef0123456789abcdef"});
  ASSERT_TRUE(km.ok()) << km.message();
  // The reply is well formed, but the client derives another machine key from its own address, so
  // the failure shows only at decryption.
  auto other = NewDEKWithKeyManager((*km)->Url(), util::FixedHwAddrs({"02:00:00:00:00:01"}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message().rfind("fail to decrypt DEK key, ", 0), 0u) << other.message();

  // An address of all zeros does not count as one, so the client fails while building its own key.
  auto none = NewDEKWithKeyManager((*km)->Url(), util::FixedHwAddrs({"00:00:00:00:00:00"}));
  EXPECT_EQ(none.message(), "fail to get MAC key, fail to get mac address, not found mac");
}

TEST(StandInKeyManager, WithoutAddressesItAnswersAFailure) {
  // The client has addresses here and the server has none, so the failure must come from the
  // server's answer.
  auto km = KeyManagerProcess::Start({.stateDir = UniqueDir("nomac"), .hwaddrs = {}});
  ASSERT_TRUE(km.ok()) << km.message();
  auto dek = NewDEKWithKeyManager((*km)->Url(), util::FixedHwAddrs(kTestHwAddrs));
  ASSERT_FALSE(dek.ok());
  // A status of 500 is refused before the JSON is read, and the message quotes the body. The
  // prefix is added by the Wrap after RequestText.
  EXPECT_EQ(dek.message(),
            "fail to get DEK with key manager, bad result, status code[500] "
            "msg={\"message\":\"fail to get mac address, not found mac\",\"result\":false}, GET " +
                (*km)->Url());
}

TEST(StandInKeyManager, DownIsARequestFailure) {
  auto km = KeyManagerProcess::Start({.stateDir = UniqueDir("down")});
  ASSERT_TRUE(km.ok());
  // The URL is copied before the process stops, so the request goes to a port where the server has
  // just been.
  std::string url = (*km)->Url();
  ASSERT_TRUE((*km)->Stop().ok());
  auto dek = NewDEKWithKeyManager(url, util::FixedHwAddrs(kTestHwAddrs));
  ASSERT_FALSE(dek.ok());
  EXPECT_EQ(dek.message().rfind("fail to get DEK with key manager, fail to request, ", 0), 0u)
      << dek.message();
}

// A Key Manager that answers whatever the test sets, for the reply shapes the
// stand-in never sends.
class ReplyShapes : public ::testing::Test {
 protected:
  // The port is bound before the thread starts, so Url is right as soon as SetUp returns. Port
  // choice is left to the system, which keeps parallel runs from colliding.
  void SetUp() override {
    srv_.Get("/km/rest/dek", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // Waits for the server to run first: stop has no effect on a server that is not yet running, and
  // join would then wait for good.
  void TearDown() override {
    while (!srv_.is_running()) std::this_thread::yield();
    srv_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/km/rest/dek"; }
  // Both members are set before the request goes out, and the handler on the server's thread reads
  // them while answering it. Calls must therefore not overlap.
  lumet::Result<DEK> Fetch(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
    return NewDEKWithKeyManager(Url(), util::FixedHwAddrs(kTestHwAddrs));
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string body_;
};

TEST_F(ReplyShapes, ResultFalseIsAcceptedLikeTrue) {
  const std::string dek = "0123456789abcdef0123456789abcdef";
  for (const char* result : {"true", "false"}) {
    // fmt turns doubled braces into single ones, so the text sent is a plain JSON object.
    auto got = Fetch(200, fmt::format(R"({{"result": {}, "key": "{}"}})", result, KeyFieldFor(dek)));
    ASSERT_TRUE(got.ok()) << result << ": " << got.message();
    ExpectSameKey(*got, dek);
  }
}

// A reply that cannot be used is described by its size and what is wrong with
// it, never shown: it carries the wrapped DEK.
TEST_F(ReplyShapes, RefusedReplies) {
  // Sixteen bytes of DEK gain a full block of padding, which makes 32 bytes of ciphertext and 64
  // hexadecimal digits.
  const std::string key = KeyFieldFor("0123456789abcdef");
  const std::string p = "fail to get DEK with key manager, ";
  auto sized = [](const std::string& body) { return std::to_string(body.size()) + " bytes"; };
  // Each error here stops where the size begins; the loop appends the length of the body actually
  // sent, so the whole message is compared.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"key": ")" + key + "\"}", p + "API result not found or type is not bool, reply of "},
      {R"({"result": "true", "key": ")" + key + "\"}",
       p + "API result not found or type is not bool, reply of "},
      {R"({"result": 1, "key": ")" + key + "\"}",
       p + "API result not found or type is not bool, reply of "},
      {R"({"result": true})", p + "API key not found or type is not string, reply of "},
      {R"({"result": true, "key": 12})", p + "API key not found or type is not string, reply of "},
      {R"({"result": true, "key": null})",
       p + "API key not found or type is not string, reply of "},
      {R"([true, ")" + key + "\"]", p + "http body type is not map, a JSON array of "},
      {"\"" + key + "\"", p + "http body type is not map, a JSON string of "},
  };
  for (const auto& c : cases) {
    auto got = Fetch(200, c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.message(), c.error + sized(c.body)) << c.body;
  }

  // These messages end in text from the decoder, the cipher or the parser, so only their start is
  // fixed. The wrapped empty DEK is one block of padding and decrypts well, to nothing. The key
  // cut to 20 digits gives 10 bytes, which is no whole block.
  struct Other {
    std::string body;
    std::string error;  // the start of it
  } others[] = {
      {R"({"result": true, "key": "0g"})",
       "fail to decode hex of DEK key, invalid hex character 'g' at offset 1"},
      // An empty DEK would key AES with sixteen '0' characters.
      {R"({"result": true, "key": ")" + KeyFieldFor("") + "\"}", "fail to decrypt DEK key, empty key"},
      {R"({"result": true, "key": ")" + key.substr(0, 20) + "\"}", "fail to decrypt DEK key, "},
      {"not json", p + "fail to parse result, "},
      // Cut short inside the key: the parser's own message would quote it.
      {R"({"result": true, "key": ")" + key, p + "fail to parse result, "},
  };
  for (const auto& c : others) {
    auto got = Fetch(200, c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.message().rfind(c.error, 0), 0u) << got.message();
    // Sixteen digits are enough to notice a quoted key, and they also lie within the 20 digits of
    // the shortened one.
    EXPECT_EQ(got.message().find(key.substr(0, 16)), std::string::npos) << got.message();
  }
  auto cut = Fetch(200, R"({"result": true, "key": ")" + key);
  // The text before the key is 25 characters long, so with 64 digits the message must say 89
  // bytes.
  EXPECT_NE(cut.message().find("(reply of " + std::to_string(key.size() + 25) + " bytes), GET " +
                               Url()),
            std::string::npos)
      << cut.message();

  // Here the body is quoted, because a refused status is reported by the request layer and not by
  // the checks on the reply.
  EXPECT_EQ(Fetch(403, "sealed").message(),
            p + "bad result, status code[403] msg=sealed, GET " + Url());
}

TEST(NewDEKWithKeyManager, PlainHttpOnlyToLoopback) {
  // The third name begins like a loopback address but is an ordinary host name. All three are
  // refused before a request is made, so the test needs no server and no name lookup.
  for (const char* url : {"http://10.0.0.8:8660/km/rest/dek", "http://km.example.com/km/rest/dek",
                          "http://127.0.0.1.example.com/km/rest/dek"}) {
    auto got = NewDEKWithKeyManager(url, util::FixedHwAddrs(kTestHwAddrs));
    EXPECT_EQ(got.message(),
              std::string("fail to get DEK with key manager, plain http is allowed only to a "
                          "loopback address, ") + url);
  }
}


// https is verified on every connection, whatever the host: a Key Manager
// whose certificate no trusted issuer signed gets no request, even when it
// names the host and answers with a usable key. The names all reach this
// machine; the machine's own host name is one the client does not treat as
// loopback.
TEST(NewDEKWithKeyManager, SelfSignedHttpsIsRefused) {
  std::string dir = UniqueDir("tls");
  std::filesystem::create_directories(dir);
  // The array is zeroed and one byte is held back, so the name ends in a zero even if it is cut to
  // fit.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string host = name;
  // The certificate lists every name used below, so the missing issuer is the one thing wrong with
  // it. With -nodes the key file has no passphrase and the server can load it.
  auto gen = util::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "1",
                        "-nodes", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:" + host, "-keyout",
                        dir + "/km.key", "-out", dir + "/km.crt"});
  ASSERT_TRUE(gen.ok() && gen->status == 0) << (gen.ok() ? gen->err : gen.message());

  httplib::SSLServer srv((dir + "/km.crt").c_str(), (dir + "/km.key").c_str());
  ASSERT_TRUE(srv.is_valid());
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> served{0};
  const std::string reply = R"({"result": true, "key": ")" +
                            KeyFieldFor("0123456789abcdef0123456789abcdef") + "\"}";
  srv.Get("/km/rest/dek", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(reply, "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { srv.listen_after_bind(); });

  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) hosts.push_back(host);
    freeaddrinfo(found);
  }
  for (const auto& h : hosts) {
    std::string url = "https://" + h + ":" + std::to_string(port) + "/km/rest/dek";
    auto got = NewDEKWithKeyManager(url, util::FixedHwAddrs(kTestHwAddrs));
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.message().rfind("fail to get DEK with key manager, fail to request, ", 0), 0u)
        << got.message();
    // Tells a refused certificate from other connection failures, which share the same prefix.
    EXPECT_NE(got.message().find("certificate"), std::string::npos) << got.message();
  }
  // The handshake fails before a request is sent, so the handler must not have run for any of the
  // names.
  EXPECT_EQ(served.load(), 0);
  while (!srv.is_running()) std::this_thread::yield();
  srv.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace endec
