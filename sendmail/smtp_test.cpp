/*
 * Checks mail sending against a real SMTP server in a child process, and the host and address
 * helpers on their own. MailTo prepares a mail that fits the server's default options; a test then
 * changes the server or the mail, calls SendMail and compares the result with what the server
 * recorded. Reading the server's records shows whether credentials or a message really went out,
 * not just that SendMail reported an error. Two tests skip themselves when the machine has no
 * suitable address or host name.
 */
#include "sendmail/smtp.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "sendmail/testing/smtp_server.h"
#include "testsupport/ports.h"
#include "testsupport/secrets.h"

namespace sendmail {
namespace {

using testing::SmtpServer;

// A page longer than one SMTP line may be.
std::string LongPage() {
  // At least 3000 bytes become at least 4000 Base64 characters, so the body needs more than 50
  // lines of 76.
  std::string page = "<html><body><h1>Account Unlock</h1><p>";
  while (page.size() < 3000) page += "u1&#39;s account has been unlocked. ";
  return page + "</p></body></html>";
}

// The login and password equal the defaults in SmtpServer::Options, and "localhost" is one of the
// names in the default certificate. A test that changes one side must keep the other in step.
SmtpMail MailTo(const SmtpServer& s, std::string host = "localhost") {
  SmtpMail m;
  m.host = std::move(host);
  m.port = s.port();
  m.username = "mailer";
  m.password = "secret";
  testsupport::NoteSecret(m.password, "smtp-password");
  m.from = "orvo@example.com";
  m.fromName = "ORVO Server";
  m.to = {"admin@example.com", "security@example.com"};
  m.html = LongPage();
  m.caFile = s.caFile();
  return m;
}

std::string HostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Also true for an empty string, so it accepts a wipe that zeroes the bytes as well as one that
// empties the string.
bool Wiped(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

TEST(SendMail, DeliversOverStartTlsWithAuthPlain) {
  auto srv = SmtpServer::Start({});
  ASSERT_TRUE(srv.ok()) << srv.message();
  SmtpMail mail = MailTo(**srv);
  auto st = SendMail(mail);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(Wiped(mail.password));

  auto auths = (*srv)->AuthAttempts();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].mechanism, "PLAIN");
  EXPECT_EQ(auths[0].login, "mailer");
  EXPECT_EQ(auths[0].password, "secret");
  EXPECT_TRUE(auths[0].tls);

  auto mails = (*srv)->Messages();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_TRUE(m.tls);
  EXPECT_TRUE(m.authenticated);
  // MailTo leaves heloName empty, so SendMail falls back to the machine's host name.
  EXPECT_EQ(m.ehlo, HostName());
  EXPECT_EQ(m.mailFrom, "orvo@example.com");
  EXPECT_EQ(m.rcptTos, (std::vector<std::string>{"admin@example.com", "security@example.com"}));
  const std::map<std::string, std::string> headers = {
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/html; charset=\"utf-8\""},
      {"Content-Transfer-Encoding", "base64"},
      {"From", "\"ORVO Server\" <orvo@example.com>"},
      {"To", "<admin@example.com>, <security@example.com>"},
      {"Subject", "\"ORVO EVENT MAIL\""},
  };
  // Comparing the whole map also catches a header that should not be there.
  EXPECT_EQ(m.headers, headers);
  EXPECT_EQ(m.body, LongPage());
  EXPECT_TRUE(m.bodyLinesShort);
}

TEST(SendMail, PlainAuthToTheLocalMachine) {
  // Without plainAuth the server would offer AUTH only after TLS, which is off here, and SendMail
  // would refuse to send.
  auto srv = SmtpServer::Start({.tls = false, .plainAuth = true});
  ASSERT_TRUE(srv.ok()) << srv.message();
  // The two hosts take different branches of IsLocalHost: the name comparison and the IPv4 parse.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SmtpMail mail = MailTo(**srv, host);
    auto st = SendMail(mail);
    EXPECT_TRUE(st.ok()) << host << ": " << st.message();
  }
  auto auths = (*srv)->AuthAttempts();
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_FALSE(auths[0].tls);
  EXPECT_EQ((*srv)->Messages().size(), 2u);
}

// Nothing listens on the port once this returns.
int ClosedPort() { return testsupport::FreePort(); }

// Each row departs from a setup that otherwise delivers, so the refusal can be put down to that
// row's change. The password must be wiped on every one of these paths, even when no connection
// was made.
TEST(SendMail, Refusals) {
  struct Case {
    const char* name;
    SmtpServer::Options server;
    std::function<void(SmtpMail&)> change;
    std::string error;  // the whole text, or its start when it ends with "*"
    // True only for the wrong password; the other rows fail before any AUTH command is sent.
    bool authSeen = false;
  };
  // The certificate rows use "localhost", where TLS is optional, and still expect failure: a
  // certificate that does not verify ends the session instead of falling back to clear text. The
  // rows with bad addresses are refused before SendMail connects.
  const Case cases[] = {
      {"wrong password", {}, [](SmtpMail& m) { m.password = "wrong"; }, "smtp: *", true},
      {"no AUTH after STARTTLS", {.auth = false}, nullptr, "smtp: server doesn't support AUTH"},
      {"no AUTH, no TLS", {.tls = false, .auth = false}, nullptr,
       "smtp: server doesn't support AUTH"},
      {"certificate from an unknown issuer", {}, [](SmtpMail& m) { m.caFile.clear(); },
       "smtp: *"},
      {"certificate for another name", {.subjectAltName = "DNS:mail.example.org"}, nullptr,
       "smtp: *"},
      {"nothing listens", {}, [](SmtpMail& m) { m.port = ClosedPort(); }, "smtp: *"},
      {"line break in a recipient", {},
       [](SmtpMail& m) { m.to.push_back("x@example.com>\r\nRCPT TO:<y@example.com"); },
       "smtp: invalid mail address *"},
      {"empty sender", {}, [](SmtpMail& m) { m.from.clear(); }, "smtp: empty mail address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = SmtpServer::Start(c.server);
    ASSERT_TRUE(srv.ok()) << srv.message();
    SmtpMail mail = MailTo(**srv);
    // Runs after MailTo so that its edits win; rows that alter only the server have no function to
    // call.
    if (c.change) c.change(mail);
    auto st = SendMail(mail);
    ASSERT_FALSE(st.ok());
    // After "smtp: " comes libcurl's own wording, so those rows fix only the start of the text.
    if (c.error.ends_with("*"))
      EXPECT_TRUE(st.message().starts_with(c.error.substr(0, c.error.size() - 1))) << st.message();
    else
      EXPECT_EQ(st.message(), c.error);
    EXPECT_TRUE(Wiped(mail.password));
    EXPECT_EQ((*srv)->AuthAttempts().size(), c.authSeen ? 1u : 0u);
    EXPECT_TRUE((*srv)->Messages().empty());
  }
}

// A host that is not this machine's loopback gets credentials only over TLS.
TEST(SendMail, OtherHostsNeedTls) {
  std::string addr = testing::NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no address outside 127.0.0.0/8";

  // This server would accept the login in clear text, so only the client's own rule can keep the
  // credentials back.
  auto plain = SmtpServer::Start({.tls = false, .plainAuth = true, .host = addr});
  ASSERT_TRUE(plain.ok()) << plain.message();
  SmtpMail mail = MailTo(**plain, addr);
  auto st = SendMail(mail);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE((*plain)->AuthAttempts().empty());
  EXPECT_TRUE((*plain)->Messages().empty());

  // The client connects by address, so the certificate needs an IP entry; the default one covers
  // only localhost and 127.0.0.1.
  auto tls = SmtpServer::Start({.host = addr, .subjectAltName = "IP:" + addr});
  ASSERT_TRUE(tls.ok()) << tls.message();
  SmtpMail viaTls = MailTo(**tls, addr);
  st = SendMail(viaTls);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ((*tls)->AuthAttempts().size(), 1u);
  EXPECT_TRUE((*tls)->AuthAttempts()[0].tls);
}

// A name that reaches this machine without being taken for loopback (the
// host's own name, on loopback here) is treated like any other host: TLS is
// required and its certificate must come from a trusted issuer.
TEST(SendMail, NamedHostOnLoopbackIsVerified) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string host = name;
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  bool onLoopback = false;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    onLoopback = (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) ==
                 127;
    freeaddrinfo(found);
  }
  // A host name that IsLocalHost accepts would make TLS optional, and the rows below would then
  // test a different rule.
  if (!onLoopback || IsLocalHost(host)) GTEST_SKIP() << "host name " << host << " not usable";

  struct Case {
    const char* name;
    SmtpServer::Options server;
    bool trustCa;
    bool delivered;
  };
  // The third row keeps the default certificate, which does not name this host. The last row
  // delivers, which shows that the setup works and that the refusals above it come from what each
  // row changes.
  const Case cases[] = {
      {"no TLS offered", {.tls = false, .plainAuth = true}, true, false},
      {"self-signed certificate, not trusted", {.subjectAltName = "DNS:" + host}, false, false},
      {"certificate for another name", {}, true, false},
      {"trusted certificate for the name", {.subjectAltName = "DNS:" + host}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = SmtpServer::Start(c.server);
    ASSERT_TRUE(srv.ok()) << srv.message();
    SmtpMail mail = MailTo(**srv, host);
    // With no caFile the system's trust anchors apply, and they do not include the certificate
    // just made for this server.
    if (!c.trustCa) mail.caFile.clear();
    auto st = SendMail(mail);
    EXPECT_EQ(st.ok(), c.delivered) << st.message();
    auto auths = (*srv)->AuthAttempts();
    if (c.delivered) {
      ASSERT_EQ(auths.size(), 1u);
      EXPECT_TRUE(auths[0].tls);
      EXPECT_EQ((*srv)->Messages().size(), 1u);
    } else {
      EXPECT_TRUE(auths.empty());
      EXPECT_TRUE((*srv)->Messages().empty());
    }
  }
}

TEST(SendMail, LocalHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},   {"LOCALHOST.", true},     {"mail.localhost", true},
      {"127.0.0.1", true},   {"127.10.0.3", true},     {"::1", true},
      {"[::1]", true},       {"localhost.example.com", false}, {"10.0.0.1", false},
      {"128.0.0.1", false},  {"::ffff:10.0.0.1", false}, {"smtp.example.com", false},
      {"", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(IsLocalHost(host), local) << host;
}

TEST(SendMail, AddressHeaders) {
  // The name with a line break must come out as one encoded word, so that its "Bcc:" never begins
  // a header line.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "a@example.com", "<a@example.com>"},
      {"ORVO Server", "a@example.com", "\"ORVO Server\" <a@example.com>"},
      {"Say \"hi\" \\ bye", "a@example.com", "\"Say \\\"hi\\\" \\\\ bye\" <a@example.com>"},
      {"Sécurité", "a@example.com", "=?utf-8?b?U8OpY3VyaXTDqQ==?= <a@example.com>"},
      {"x\r\nBcc: evil@example.com", "a@example.com",
       "=?utf-8?b?eA0KQmNjOiBldmlsQGV4YW1wbGUuY29t?= <a@example.com>"},
  };
  for (const auto& [name, addr, want] : cases) EXPECT_EQ(FormatAddress(name, addr), want);

  // Long names become several encoded words, each within 75 characters.
  std::string name;
  // 40 two-byte characters make 80 bytes, which split into words of 44 and 36 bytes. The first has
  // 60 Base64 characters and 12 of markup, 72 in all.
  for (int i = 0; i < 40; ++i) name += "é";
  std::string header = FormatAddress(name, "a@example.com");
  size_t words = 0;
  for (size_t pos = 0; (pos = header.find("=?utf-8?b?", pos)) != std::string::npos; ++words) {
    // The search starts after the 10 characters of the "=?utf-8?b?" prefix.
    size_t end = header.find("?=", pos + 10);
    ASSERT_NE(end, std::string::npos);
    // Adding 2 counts the closing "?=" as part of the word.
    EXPECT_LE(end + 2 - pos, 75u);
    pos = end;
  }
  EXPECT_GE(words, 2u);
}

}  // namespace
}  // namespace sendmail
