// What the real daemon's TLS listener offers, as seen by an independent
// client (openssl s_client): TLS 1.2 with a forward-secret AEAD suite and
// TLS 1.3; nothing older, nothing without forward secrecy or without AEAD.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvoserver/testing/server_process.h"
#include "util/run.h"

namespace orvo {
namespace {

using testing::ServerProcess;

TEST(Tls, OffersOnlyModernForwardSecretAeadSuites) {
  auto sp = ServerProcess::Create({.name = "tls_suites"});
  ASSERT_TRUE(sp.ok()) << sp.message();
  std::string dir = (*sp)->root();
  auto gen = util::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "1",
                        "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-nodes", "-keyout", dir + "/server.key",
                        "-out", dir + "/server.crt"});
  ASSERT_TRUE(gen.ok() && gen->status == 0) << (gen.ok() ? gen->err : gen.message());
  (*sp)->WriteConfig(ServerProcess::DefaultConfig(
      "ssl=\"true\" ssl_cert_file=\"{root}/server.crt\" ssl_pkey_file=\"{root}/server.key\""));
  ASSERT_TRUE((*sp)->Launch().ok()) << (*sp)->Output();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool accepted;
    std::string protocol;  // accepted: the version the handshake agreed
  };
  // The refused old versions are offered at security level 0, so that the
  // client really sends them and the refusal is the server's.
  const Case cases[] = {
      {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {"TLS 1.2 RSA key exchange, CBC", {"-tls1_2", "-cipher", "AES128-SHA256"}, false, ""},
      {"TLS 1.2 RSA key exchange, GCM", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false, ""},
      {"TLS 1.2 ECDHE, CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false, ""},
      {"TLS 1.2 ECDHE, CBC with SHA-1", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, false,
       ""},
      {"TLS 1.2 ECDHE, GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true,
       "TLSv1.2"},
      {"TLS 1.3", {"-tls1_3"}, true, "TLSv1.3"},
      {"TLS 1.3 ChaCha20-Poly1305",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, true, "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"openssl", "s_client", "-brief", "-connect",
                                     "127.0.0.1:" + std::to_string((*sp)->port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = util::Run(argv);
    ASSERT_TRUE(r.ok()) << r.message();
    std::string all = r->out + r->err;
    if (c.accepted) {
      EXPECT_EQ(r->status, 0) << all;
      EXPECT_NE(all.find("Protocol version: " + c.protocol), std::string::npos) << all;
    } else {
      EXPECT_NE(r->status, 0) << all;
      EXPECT_EQ(all.find("CONNECTION ESTABLISHED"), std::string::npos) << all;
      // The server answered the hello with an alert (protocol version or
      // handshake failure): the refusal is its own.
      EXPECT_NE(all.find("alert"), std::string::npos) << all;
    }
  }
  // Refused handshakes leave the server serving.
  auto client = (*sp)->Connect(false, true, dir + "/server.crt");
  ASSERT_TRUE(client);
  auto v = client->Call("S000");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_TRUE(v->Result());
}

}  // namespace
}  // namespace orvo
