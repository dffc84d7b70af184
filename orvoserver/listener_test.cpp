#include "orvoserver/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/aes.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/test_keys.h"

namespace orvo {
namespace {

using testing::Frame;
using testing::LogEventually;
using testing::TestListener;

// A frame is a four-byte big-endian size that counts itself, a four-byte code, then fields with a
// two-byte length before their bytes. Here 8 + 3 + 9 + 10 = 30 = 0x1E. The explicit lengths keep
// std::string from stopping at the first zero byte, and the split literals keep \x01 and \x08 from
// taking the digit that follows as part of the escape.
const std::string kS000Reply = std::string("\0\0\0\x1ES000", 8) + std::string("\0\x01" "1", 3) +
                               std::string("\0\x07success", 9) +
                               std::string("\0\x08" "2.2.0.40", 10);

// True when the server closed the connection (end of stream, no reply).
bool ClosedWithoutReply(client::Client& c) {
  // Only the exact message EOF counts, so a connection reset, another read error or an unexpected
  // reply gives false.
  auto f = c.ReadFrame();
  return !f.ok() && f.message() == "EOF";
}

class ListenerTest : public ::testing::Test {
 protected:
  // Every test gets a new Server. Listeners are locals of the test body, so they are gone before
  // this member is destroyed.
  Server server;
};

TEST_F(ListenerTest, ServerVersionBeforeLoginHasExactBytes) {
  TestListener l(server);
  for (bool remote : {false, true}) {
    auto c = l.Connect(remote);
    ASSERT_TRUE(c->SendRaw(Frame(8, "S000")).ok());
    auto reply = c->ReadFrame();
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(*reply, kS000Reply);
  }
}

TEST_F(ListenerTest, FrameSizeLimit) {
  TestListener l(server);
  {
    // The largest frame is read whole and answered.
    auto c = l.Connect();
    // The size covers the whole frame: 4 bytes of size, 4 of code and 1100000 - 8 = 1099992 of
    // body.
    std::string big = Frame(1100000, "S000", std::string(1100000 - 8, '\0'));
    ASSERT_TRUE(c->SendRaw(big).ok());
    auto reply = c->ReadFrame();
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(*reply, kS000Reply);
  }
  auto c = l.Connect();
  // Only eight bytes are sent, so the refusal must come from the declared size and not from
  // waiting for a body that never arrives.
  ASSERT_TRUE(c->SendRaw(Frame(1100001, "S000")).ok());
  EXPECT_TRUE(ClosedWithoutReply(*c));
  EXPECT_TRUE(LogEventually("requested the packet has size 1100001 is something wrong"));
}

TEST_F(ListenerTest, SizeSplitOverTwoSegmentsAndPipelinedFrames) {
  TestListener l(server);
  auto c = l.Connect();
  std::string f = Frame(8, "S000");
  // Cuts the frame in the middle of its four-byte size, so the server cannot even tell the length
  // from the first read.
  ASSERT_TRUE(c->SendRaw(f.substr(0, 2)).ok());
  // Without the pause both parts could reach the server in one read, and the split would go
  // untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // separate segments
  ASSERT_TRUE(c->SendRaw(f.substr(2)).ok());
  EXPECT_EQ(*c->ReadFrame(), kS000Reply);
  // Bytes beyond one frame are kept for the next.
  ASSERT_TRUE(c->SendRaw(f + f).ok());
  // Two replies come back for one send. The second can only come from bytes the server kept after
  // taking the first eight of the sixteen.
  EXPECT_EQ(*c->ReadFrame(), kS000Reply);
  EXPECT_EQ(*c->ReadFrame(), kS000Reply);
}

TEST_F(ListenerTest, RefusedFramesCloseOnlyTheirConnection) {
  TestListener l(server);
  // Connected before the bad frames and used after them, so it shows that a refusal leaves other
  // open connections alone.
  auto bystander = l.Connect();
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  // Each row is refused for its own reason. The bytes of "GET " read as a size would be
  // 1195725856, far over the limit, yet the web line is the one expected. Size 5 leaves a single
  // byte where the four-byte code should be. ZZZZ is well formed, and only its code is refused.
  const Case cases[] = {
      {"web probe", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "seems seeking the server, and we ignore it"},
      {"declared size 5", Frame(5, "S"), "fail to create TR, Can't recognized packet"},
      {"unlisted code", Frame(8, "ZZZZ"),
       "fail to create TR, The TR 'ZZZZ' not allowed to processing in the Box Orvo mode"},
  };
  for (const auto& c : cases) {
    auto conn = l.Connect();
    ASSERT_TRUE(conn->SendRaw(c.bytes).ok()) << c.name;
    EXPECT_TRUE(ClosedWithoutReply(*conn)) << c.name;
    EXPECT_TRUE(LogEventually(c.logged)) << c.name;
  }
  ASSERT_TRUE(bystander->SendRaw(Frame(8, "S000")).ok());
  EXPECT_EQ(*bystander->ReadFrame(), kS000Reply);
}

TEST_F(ListenerTest, SessionCodesNeedLoginFromRemoteOnly) {
  TestListener l(server);
  auto remote = l.Connect(true);
  ASSERT_TRUE(remote->SendRaw(Frame(8, "R101")).ok());
  EXPECT_TRUE(ClosedWithoutReply(*remote));
  EXPECT_TRUE(LogEventually("fail to create TR, The TR 'R101' not allowed, login first"));
  // From 127.0.0.1 the same request is admitted and answered (its own
  // session check refuses it).
  auto local = l.Connect(false);
  ASSERT_TRUE(local->SendRaw(Frame(8, "R101")).ok());
  auto reply = local->ReadFrame();
  ASSERT_TRUE(reply.ok()) << reply.message();
  // Skips the four size bytes and compares the code. The result field is left unchecked, since the
  // point is that an answer came at all.
  EXPECT_EQ(reply->substr(4, 4), "R101");
}

TEST_F(ListenerTest, PeerLeavingInsideAFrameIsLogged) {
  TestListener l(server);
  auto c = l.Connect(true);
  // Declares 20 bytes but sends 4 + 4 + 3 = 11, which are the two numbers in the expected log
  // line. The user there is empty because nobody logged in.
  ASSERT_TRUE(c->SendRaw(Frame(20, "S000", "abc")).ok());
  c->Close();
  EXPECT_TRUE(LogEventually("disconnected, expected receive packet 20 bytes but only 11 bytes. "
                            "user='', TR='S000', EOF"));
  EXPECT_TRUE(LogEventually("closed from 127.0.0.2:"));
}

TEST_F(ListenerTest, FaultEndsOnlyItsConnection) {
  // The user-name lookup is the fault injection point: it throws for the
  // connection that leaves mid-frame.
  server.getUserName = [](const std::string&) -> std::string {
    throw std::runtime_error("name cache broken");
  };
  // The lookup is replaced before the listener exists, so no connection can call it while it is
  // being assigned.
  TestListener l(server);
  auto bystander = l.Connect();
  auto victim = l.Connect(true);
  // Leaving 11 bytes into a 20-byte frame leads to the disconnect log line, which needs the user
  // name and so calls the throwing lookup.
  ASSERT_TRUE(victim->SendRaw(Frame(20, "S000", "abc")).ok());
  victim->Close();
  EXPECT_TRUE(LogEventually("Exception occurred while processing packet from the client "
                            "'127.0.0.2:"));
  EXPECT_TRUE(LogEventually("CRIT:"));
  EXPECT_TRUE(LogEventually("name cache broken"));
  ASSERT_TRUE(bystander->SendRaw(Frame(8, "S000")).ok());
  EXPECT_EQ(*bystander->ReadFrame(), kS000Reply);
}

TEST_F(ListenerTest, SilentClientMeetsTheReadDeadline) {
  ListenerOptions o;
  // Real time applies here, so the client's blocking read returns after about one second, when the
  // server gives up.
  o.readDeadline = std::chrono::seconds(1);
  TestListener l(server, o);
  auto silent = l.Connect();
  EXPECT_TRUE(ClosedWithoutReply(*silent));
  EXPECT_TRUE(LogEventually("fail to read, i/o timeout"));
}

// Past the limits an accepted connection is closed at once, the refusals are
// logged at most once a minute, and a connection that ends makes room.
TEST_F(ListenerTest, ConnectionLimits) {
  // Log throttling is measured on this clock. It stands still until Advance is called, so the
  // refusals in the loop below all fall within the same minute however slow the machine is.
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1900000000);
  server.clock = &clock;
  struct Case {
    const char* name;
    // A limit of 0 means no limit, which lets each case test one limit on its own.
    int64_t total, perAddress;
    bool servedRemote;  // the second served connection comes from 127.0.0.2
    bool refusedRemote;
    std::string logged;
  };
  const Case cases[] = {
      {"in all", 2, 0, true, true,
       "connection from 127.0.0.2 refused, 2 connections are open, max_connections=2"},
      {"per address", 0, 1, true, false,
       "connection from 127.0.0.1 refused, 1 connections from that address are open, "
       "max_connections_per_address=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerOptions o;
    o.maxConnections = c.total;
    o.maxConnectionsPerAddress = c.perAddress;
    TestListener l(server, o);
    auto first = l.Connect(false);
    auto second = l.Connect(c.servedRemote);
    // A full round trip on both proves they were accepted and counted before the refusals start; a
    // finished connect alone would not.
    for (auto* served : {first.get(), second.get()}) {
      ASSERT_TRUE(served->SendRaw(Frame(8, "S000")).ok());
      EXPECT_EQ(*served->ReadFrame(), kS000Reply);
    }
    // Three refusals at one clock time should write one line and leave two held back.
    for (int i = 0; i < 3; ++i) {
      auto refused = l.Connect(c.refusedRemote);
      ASSERT_TRUE(refused);
      EXPECT_TRUE(ClosedWithoutReply(*refused));
    }
    auto count = [&](const std::string& text) {
      std::string log = testing::LoggedText();
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(c.logged), 1u);
    // 61 seconds is just past the one-minute interval, so the fourth refusal writes a line again.
    // That line begins with the same text, which makes the count 2, and its ending reports the two
    // held back.
    clock.Advance(std::chrono::seconds(61));
    auto later = l.Connect(c.refusedRemote);
    EXPECT_TRUE(ClosedWithoutReply(*later));
    EXPECT_EQ(count(c.logged), 2u);
    EXPECT_EQ(count(c.logged + "; 2 more refused since the previous line"), 1u);

    second->Close();
    bool served = false;
    // The server notices the close at its own pace, so early tries may still be refused. 200 tries
    // with 10 ms pauses allow at least two seconds.
    for (int i = 0; i < 200 && !served; ++i) {
      auto again = l.Connect(c.servedRemote);
      served = again->SendRaw(Frame(8, "S000")).ok() && again->ReadFrame().ok();
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
  }
}

// However a peer spaces its bytes, a frame must be whole within the read
// deadline of its first byte.
TEST_F(ListenerTest, TricklingPeerMeetsTheFrameDeadline) {
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1900000000);
  server.clock = &clock;
  TestListener l(server);
  auto c = l.Connect(true);
  // A whole frame and the start of the next in one segment: once the reply
  // is back, the server holds the start and the next frame's time runs.
  std::string next = Frame(100, "S000", std::string(92, 'x'));
  // Sends 8 + 9 = 17 bytes at once: a complete frame, then the size, the code and one body byte of
  // a 100-byte frame.
  ASSERT_TRUE(c->SendRaw(Frame(8, "S000") + next.substr(0, 9)).ok());
  EXPECT_EQ(*c->ReadFrame(), kS000Reply);
  // Sends at most 31 more bytes, so the frame never gets past 40 of its 100 bytes. The clock moves
  // up to 3100 seconds in total, and a deadline that restarted with each byte would never run out.
  for (size_t i = 9; i < 40; ++i) {
    clock.Advance(std::chrono::seconds(100));  // well inside any one read's deadline
    // A failed send means the server has already closed the connection, which is the wanted
    // outcome and so ends the loop without failing the test.
    if (!c->SendRaw(next.substr(i, 1)).ok()) break;
  }
  // Closed with bytes unread, the server's end may reset the connection.
  auto end = c->ReadFrame();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.message() == "EOF" || end.message().ends_with("Connection reset by peer"))
      << end.message();
  // The number of bytes received is left out, because it depends on how far the loop got before
  // the server closed.
  EXPECT_TRUE(LogEventually("expected receive packet 100 bytes but only "));
  EXPECT_TRUE(LogEventually("user='', TR='S000', i/o timeout"));
}

// --- TLS -----------------------------------------------------------------

struct TlsFiles {
  // Both files lie in dir, which the test removes when it is done with them.
  std::string dir, cert, key;
};

// A self-signed certificate for CN localhost and the subject alternative
// names given, and its key, optionally protected with a password.
TlsFiles MakeCert(const std::string& password,
                  const std::string& altNames = "DNS:localhost,IP:127.0.0.1") {
  TlsFiles f;
  // The random part separates certificates made by the same process, since one test makes three.
  f.dir = (std::filesystem::temp_directory_path() /
           ("orvotls_" + std::to_string(::getpid()) + "_" + std::to_string(rand())))
              .string();
  std::filesystem::create_directories(f.dir);
  f.cert = f.dir + "/server.crt";
  f.key = f.dir + "/server.key";
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, so the certificate is its own CA and can be given to the
  // client as caFile.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // With no alternative names the extension is left out altogether, leaving the common name as the
  // only name in the certificate.
  if (!altNames.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates, key and extension, so signing has to come after they
  // are all set.
  X509_sign(x, pkey, EVP_sha256());
  FILE* cf = fopen(f.cert.c_str(), "w");
  PEM_write_X509(cf, x);
  fclose(cf);
  FILE* kf = fopen(f.key.c_str(), "w");
  if (password.empty()) {
    PEM_write_PrivateKey(kf, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_PrivateKey(kf, pkey, EVP_aes_256_cbc(),
                         reinterpret_cast<const unsigned char*>(password.data()),
                         static_cast<int>(password.size()), nullptr, nullptr);
  }
  fclose(kf);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return f;
}

using testing::TestKeys;

TEST_F(ListenerTest, ServerVersionOverTls) {
  TestKeys keys;
  struct Case {
    const char* name;
    std::string password;
  };
  for (const Case& c : {Case{"plain key", ""}, Case{"key with enciphered password", "pa55"}}) {
    TlsFiles files = MakeCert(c.password);
    ListenerOptions o;
    o.ssl = true;
    o.ssl_cert_file = files.cert;
    o.ssl_pkey_file = files.key;
    // The option holds the password as enciphered hex, which the server turns back with keySource.
    // For the plain key it stays empty instead of holding an enciphered empty text.
    o.ssl_pkey_password = c.password.empty() ? "" : TestKeys::EncryptHex(c.password);
    o.keySource = &keys;
    TestListener l(server, o);
    client::Options co;
    co.port = l.port();
    co.tls = true;
    co.caFile = files.cert;
    auto cl = client::Client::Connect(co);
    ASSERT_TRUE(cl.ok()) << c.name << ": " << cl.message();
    ASSERT_TRUE((*cl)->SendRaw(Frame(8, "S000")).ok());
    auto reply = (*cl)->ReadFrame();
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.message();
    EXPECT_EQ(*reply, kS000Reply) << c.name;
    std::filesystem::remove_all(files.dir);
  }
}

TEST_F(ListenerTest, TlsContextErrors) {
  TestKeys keys;
  TlsFiles files = MakeCert("right");
  std::ofstream(files.dir + "/empty.crt") << "not a certificate\n";
  struct Case {
    const char* name;
    std::string cert, key, passwordHex;
    const char* wantPrefix;
  };
  // Each row breaks one step of loading. The missing certificate comes with an enciphered key and
  // no password, so its "open " error also shows that the certificate is dealt with before the
  // key. "wrong" deciphers properly and fails only on the key file, while "zz" fails already as
  // hex.
  const Case cases[] = {
      {"no PEM block", files.dir + "/empty.crt", files.key, TestKeys::EncryptHex("right"),
       "no PEM certificate found in '"},
      {"missing certificate", files.dir + "/none.crt", files.key, "", "open "},
      {"wrong password", files.cert, files.key, TestKeys::EncryptHex("wrong"),
       "fail to load private key"},
      {"password not hex", files.cert, files.key, "zz", "fail to decode key password"},
  };
  for (const auto& c : cases) {
    auto ctx = NewCtxFromFiles(c.cert, c.key, c.passwordHex, &keys);
    ASSERT_FALSE(ctx.ok()) << c.name;
    // rfind with position 0 matches only at the start, so this is a prefix test; a path or a
    // library's error text may follow.
    EXPECT_EQ(ctx.message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << ctx.message();
  }
  // Control case: the same files load with the right password, so the failures above come from the
  // argument each row changed.
  ASSERT_TRUE(NewCtxFromFiles(files.cert, files.key, TestKeys::EncryptHex("right"), &keys).ok());
  std::filesystem::remove_all(files.dir);
}

TEST_F(ListenerTest, TlsHandshakeFailureIsAReadError) {
  TlsFiles files = MakeCert("");
  ListenerOptions o;
  o.ssl = true;
  o.ssl_cert_file = files.cert;
  o.ssl_pkey_file = files.key;
  TestListener l(server, o);
  auto plain = l.Connect();  // speaks plain frames to a TLS port
  ASSERT_TRUE(plain->SendRaw(Frame(8, "S000")).ok());
  // Any failed read will do, because the server may send a TLS alert or reset the connection
  // instead of ending the stream quietly.
  EXPECT_FALSE(plain->ReadFrame().ok());
  EXPECT_TRUE(LogEventually("fail to read, "));
  std::filesystem::remove_all(files.dir);
}

// Whether a handshake speaking exactly this TLS version succeeds.
bool HandshakeWith(int port, int version) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Let the client offer the old versions; the server must say no.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  // Equal minimum and maximum leave one version to offer, so the server cannot negotiate another.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // An OpenSSL client context does not verify the peer unless told to, so the self-signed
  // certificate has no effect on the result.
  bool ok = SSL_connect(ssl) == 1;
  // SSL_set_fd does not hand over ownership of the socket, so it is closed separately after this.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

TEST_F(ListenerTest, OnlyTls12And13) {
  TlsFiles files = MakeCert("");
  ListenerOptions o;
  o.ssl = true;
  o.ssl_cert_file = files.cert;
  o.ssl_pkey_file = files.key;
  TestListener l(server, o);
  struct Case {
    const char* name;
    int version;
    bool accepted;
  };
  const Case cases[] = {{"TLS 1.0", TLS1_VERSION, false},
                        {"TLS 1.1", TLS1_1_VERSION, false},
                        {"TLS 1.2", TLS1_2_VERSION, true},
                        {"TLS 1.3", TLS1_3_VERSION, true}};
  for (const auto& c : cases) EXPECT_EQ(HandshakeWith(l.port(), c.version), c.accepted) << c.name;
  std::filesystem::remove_all(files.dir);
}

// With a CA the client checks that the certificate names the server it was
// asked to reach, as a DNS name or an IP address.
TEST_F(ListenerTest, ClientChecksTheServerName) {
  // named and stranger carry the same names but have different keys, so the "another CA" case can
  // fail only on the signature. cnOnly has no alternative names.
  TlsFiles named = MakeCert("");
  TlsFiles cnOnly = MakeCert("", "");
  TlsFiles stranger = MakeCert("");
  struct Case {
    const char* name;
    const TlsFiles* served;
    std::string ca, serverName;
    std::string error;  // start of the error; empty: connected
  };
  // Without a serverName the client checks the address it connected to, 127.0.0.1. A common name
  // can stand in for a missing DNS name but not for an IP address, so cnOnly passes as localhost
  // and fails when reached by IP.
  const Case cases[] = {
      {"IP in the certificate", &named, named.cert, "", ""},
      {"DNS name in the certificate", &named, named.cert, "localhost", ""},
      {"other DNS name", &named, named.cert, "files.example",
       "fail to handshake, the certificate of files.example is not trusted, hostname mismatch"},
      {"other IP", &named, named.cert, "127.0.0.3",
       "fail to handshake, the certificate of 127.0.0.3 is not trusted, IP address mismatch"},
      {"common name only, reached by IP", &cnOnly, cnOnly.cert, "",
       "fail to handshake, the certificate of 127.0.0.1 is not trusted, IP address mismatch"},
      {"common name only, reached by name", &cnOnly, cnOnly.cert, "localhost", ""},
      {"another CA", &named, stranger.cert, "",
       "fail to handshake, the certificate of 127.0.0.1 is not trusted, "},
  };
  for (const auto& c : cases) {
    ListenerOptions o;
    o.ssl = true;
    o.ssl_cert_file = c.served->cert;
    o.ssl_pkey_file = c.served->key;
    TestListener l(server, o);
    client::Options co;
    co.port = l.port();
    co.tls = true;
    co.caFile = c.ca;
    co.serverName = c.serverName;
    auto cl = client::Client::Connect(co);
    if (c.error.empty()) {
      ASSERT_TRUE(cl.ok()) << c.name << ": " << cl.message();
      ASSERT_TRUE((*cl)->SendRaw(Frame(8, "S000")).ok());
      EXPECT_EQ(*(*cl)->ReadFrame(), kS000Reply) << c.name;
    } else {
      ASSERT_FALSE(cl.ok()) << c.name;
      EXPECT_EQ(cl.message().rfind(c.error, 0), 0u) << c.name << ": " << cl.message();
    }
  }
  for (const auto* f : {&named, &cnOnly, &stranger}) std::filesystem::remove_all(f->dir);
}

}  // namespace
}  // namespace orvo
