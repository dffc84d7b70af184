/*
 * Runs the daemon as a separate process and judges it from outside, by its output, its exit
 * status, its replies over a connection, its files and the rows in its database. A test gets a
 * ServerProcess from NewServer and writes a configuration before it launches anything. A plain
 * Launch is used where the server should come up, and one with false as its second argument where
 * start-up is expected to stop or to wait for the key manager. RunToEnd serves the runs that end
 * by themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "endec/key/dek.h"
#include "orvoserver/testing/server_process.h"
#include "lumet/file.h"
#include "testsupport/secrets.h"
#include "util/hex.h"
#include "xml/xml.h"

namespace orvo {
namespace {

using testing::ServerProcess;

// Returns null after a failure, which EXPECT has then already reported, so callers check the
// pointer with ASSERT_TRUE before using it. ASSERT can't be used in here because it needs a
// function returning void.
std::unique_ptr<ServerProcess> NewServer(const std::string& name, ServerProcess::Options o = {}) {
  o.name = name;
  auto sp = ServerProcess::Create(o);
  EXPECT_TRUE(sp.ok()) << sp.message();
  return sp.ok() ? std::move(sp.value()) : nullptr;
}

std::string GlobalProp(ServerProcess& sp, const std::string& name) {
  auto r = sp.database().db().QueryCol("select value from global_props where name = ?", {name});
  return r.ok() && r->valid() ? r.value()[0].String() : "<none>";
}

TEST(Startup, ServesVersionAndConnectionCheck) {
  auto sp = NewServer("startup_basic");
  ASSERT_TRUE(sp);
  sp->WriteConfig(ServerProcess::DefaultConfig());
  ASSERT_TRUE(sp->Launch().ok()) << sp->Output();
  auto c = sp->Connect();
  ASSERT_TRUE(c);
  auto v = c->Call("S000");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_TRUE(v->Result());
  EXPECT_EQ(v->ResultText(), "success");
  EXPECT_EQ(v->Text(), "2.2.0.40");
  auto check = c->Call("C901");
  ASSERT_TRUE(check.ok()) << check.message();
  EXPECT_TRUE(check->Result());
  EXPECT_EQ(check->ResultText(), "success");
  std::string out = sp->Output();
  EXPECT_NE(out.find("OrvoServer. Tessaran Server Core Engine."), std::string::npos) << out;
  // A secrets scan runs the daemon at trace level.
  const std::string level = testsupport::ScanningSecrets() ? "trace (15)" : "info (14)";
  EXPECT_NE(out.find("logLevel=" + level + " path=" + sp->configDir() + "/logs keepDays=0"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::is_directory(sp->root() + "/T1"));
  EXPECT_TRUE(std::filesystem::is_directory(sp->root() + "/REV"));
}

// The cases stop Main at different depths: -version first of all, a missing -dbinfo before the DEK
// is fetched, and -help only after the database and the properties are ready. That is why -help
// alone yields the message about dbinfo, and the usage appears only when -dbinfo is given too.
TEST(Startup, CommandLineStops) {
  auto sp = NewServer("startup_cmdline");
  ASSERT_TRUE(sp);
  sp->WriteConfig(ServerProcess::DefaultConfig());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-version"}, "Version: 2.2.0.40\n"},
      {{"-config", sp->configDir()}, "set dbinfo parameter\n"},
      {{"-help"}, "set dbinfo parameter\n"},
      {{"-config", sp->configDir(), "-dbinfo", sp->dbinfoPath(), "-help"},
       "Usage: OrvoServer [options]\n"},
  };
  for (const auto& c : cases) {
    auto out = sp->RunToEnd(c.args);
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_NE(out->find(c.want), std::string::npos) << *out;
  }
}

// The configuration asks for mode standard with TOTP off, yet the listing must show secu and true:
// these two settings are forced between loading the file and printing them.
TEST(Startup, LevelOptionAndForcedValues) {
  auto sp = NewServer("startup_forced");
  ASSERT_TRUE(sp);
  sp->WriteConfig(ServerProcess::DefaultConfig(
      "max_connections=\"300\"", "<box_orvo mode=\"standard\" totp_enabled=\"false\"/>\n"));
  ASSERT_TRUE(sp->Launch({"-level", "TRACE"}).ok()) << sp->Output();
  std::string out = sp->Output();
  // The value from the file comes through unchanged, while the figure per address, which this test
  // doesn't set, shows 256.
  EXPECT_NE(out.find("\tMax connections = 300\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tMax connections per address = 256\n"), std::string::npos) << out;
  EXPECT_NE(out.find("logLevel=trace (15)"), std::string::npos) << out;
  EXPECT_NE(out.find("\tMode: secu\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tTOTP Enabled: true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The server running as Box Orvo 2.0 mode"), std::string::npos);
  sp->Stop();
  // Asking for error still gives info (14). Adding -help makes this run end by itself, and it does
  // so after setLog has printed the line looked for here.
  auto other = sp->RunToEnd({"-config", sp->configDir(), "-dbinfo", sp->dbinfoPath(), "-level",
                             "error", "-help"});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->find("logLevel=info (14)"), std::string::npos) << *other;
}

TEST(Startup, ProtectedConfigurationLoads) {
  auto sp = NewServer("startup_protected");
  ASSERT_TRUE(sp);
  sp->WriteConfig(ServerProcess::DefaultConfig());
  std::string clear = *sp->Dek();
  endec::DEK dek = endec::DEK::FromClear(clear);
  std::string conf = sp->configDir() + "/orvoserver.conf";
  // Enciphers the file in place with the same DEK that the daemon will get from its key manager.
  ASSERT_TRUE(xml::EncryptXML(conf, dek).ok());
  std::ifstream in(conf, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  // Guards the test itself: if the file were still readable text, a successful launch would prove
  // nothing about deciphering.
  ASSERT_FALSE(xml::IsUTF8(raw));
  ASSERT_TRUE(sp->Launch().ok()) << sp->Output();
  auto c = sp->Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("S000")->Result());
}

// Errors in the configuration end with status 1. The first file has the right element but a port
// that is no number, and the second lacks the element altogether.
TEST(Startup, BrokenSettingsExitWithStatusOne) {
  auto sp = NewServer("startup_broken");
  ASSERT_TRUE(sp);
  sp->WriteConfig("<grp_server><server port=\"abc\"/></grp_server>");
  ASSERT_TRUE(sp->Launch({}, false).ok());
  ASSERT_TRUE(sp->WaitFor("fail to decode element").ok()) << sp->Output();
  int status = 0;
  // Waits five seconds at most, 500 times 10 ms. If the process is still running then, status is
  // still 0, which reads as a normal exit with code 0 and fails the check below.
  for (int i = 0; i < 500 && !sp->Exited(&status); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  // The temporary stream is destroyed at the end of this statement, so the new text is written out
  // before the daemon is run again.
  std::ofstream(sp->configDir() + "/orvoserver.conf") << "<other/>";
  auto out = sp->RunToEnd({"-config", sp->configDir(), "-dbinfo", sp->dbinfoPath()});
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("fail to find the element 'grp_server' in the configuration file"),
            std::string::npos)
      << *out;
}

TEST(Startup, WaitsForTheKeyManager) {
  ServerProcess::Options o;
  o.startKeyManager = false;
  // The port is chosen up front, so the URL the daemon keeps trying is already the one where the
  // key manager appears later.
  o.keyManagerPort = ServerProcess::FreePort();
  auto sp = NewServer("startup_km_late", o);
  ASSERT_TRUE(sp);
  sp->WriteConfig(ServerProcess::DefaultConfig());
  ASSERT_TRUE(sp->Launch({}, false).ok());
  ASSERT_TRUE(sp->WaitFor("fail to get DEK with Key Manager, url=http://127.0.0.1:" +
                          std::to_string(o.keyManagerPort) + "/km/rest/dek, err=")
                  .ok());
  // Without the key it keeps trying: still running, not yet listening.
  EXPECT_FALSE(sp->Exited());
  EXPECT_EQ(sp->Connect(), nullptr);
  ASSERT_TRUE(sp->StartKeyManager(o.keyManagerPort).ok());
  // The next attempt, at most five seconds later, gets the key.
  ASSERT_TRUE(sp->WaitFor("The OrvoServer listening", 30).ok()) << sp->Output();
  auto c = sp->Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("S000")->Result());
}

TEST(Startup, FileEncryptionKeyIsMadeOnceAndKept) {
  auto sp = NewServer("startup_fek");
  ASSERT_TRUE(sp);
  sp->WriteConfig(ServerProcess::DefaultConfig(
      "", "<serverside_encryption use_serverside_encryption=\"true\" "
          "encrypt_method=\"AES256\" temp_path=\"{root}/temp\"/>\n"));
  // The row is there from the beginning with an empty value. makeFileEncryptionKey depends on
  // that, because it only updates the row and takes zero affected rows as a failure.
  ASSERT_EQ(GlobalProp(*sp, "file_encryption_key"), "");
  ASSERT_TRUE(sp->Launch().ok()) << sp->Output();
  std::string key = GlobalProp(*sp, "file_encryption_key");
  // 32 key bytes at two lower-case hexadecimal digits each make 64 characters.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  testsupport::NoteSecret(key, "file-encryption-key");
  EXPECT_EQ(sp->Output().find(key), std::string::npos);
  sp->Stop();
  // The second start must find the stored key and skip making one, since a new key would leave
  // files from the first run unreadable.
  ASSERT_TRUE(sp->Launch().ok()) << sp->Output();
  EXPECT_EQ(GlobalProp(*sp, "file_encryption_key"), key);
  EXPECT_EQ(sp->Output().find("we will generate it now"), std::string::npos);
}

TEST(Startup, TlsWithEncipheredKeyPassword) {
  auto sp = NewServer("startup_tls");
  ASSERT_TRUE(sp);
  testsupport::NoteSecret("s3cret", "tls-key-password");
  std::string dir = sp->root();
  // The client checks that the certificate names the address it reaches.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -sha256 -days 1 -subj /CN=localhost"
                    " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                    " -passout pass:s3cret -keyout " + dir + "/server.key -out " + dir +
                    "/server.crt 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string clear = *sp->Dek();
  endec::DEK dek = endec::DEK::FromClear(clear);
  // The key file is locked with the clear password, but the configuration holds only its
  // enciphered form in hexadecimal. The TLS connection below therefore works only if the daemon
  // has deciphered it.
  auto hex = dek.EncryptHex("s3cret");
  ASSERT_TRUE(hex.ok());
  sp->WriteConfig(ServerProcess::DefaultConfig(
      "ssl=\"true\" ssl_cert_file=\"{root}/server.crt\" ssl_pkey_file=\"{root}/server.key\" "
      "ssl_pkey_password=\"" + *hex + "\""));
  ASSERT_TRUE(sp->Launch().ok()) << sp->Output();
  EXPECT_NE(sp->Output().find(", SSL true"), std::string::npos);
  // The certificate made above is self-signed, so no known authority vouches for it and the client
  // is given the file itself to check against.
  auto c = sp->Connect(false, true, dir + "/server.crt");
  ASSERT_TRUE(c);
  auto v = c->Call("S000");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_TRUE(v->Result());
  sp->Stop();  // SIGTERM: every waiting line is echoed first
  EXPECT_EQ(sp->Output().find("s3cret"), std::string::npos);

  // The stored settings hold every secret enciphered: the key password, the
  // database password and the DEK appear in neither file, as text or as hex.
  const auto& info = sp->database().info();
  const std::string dekText = *sp->Dek();
  const std::pair<const char*, std::string> secrets[] = {
      {"key password", "s3cret"}, {"database password", info.PW}, {"DEK", dekText},
      {"DEK as hex", util::HexEncode(dekText)},
  };
  for (const std::string& file : {sp->configDir() + "/orvoserver.conf", sp->dbinfoPath()}) {
    auto text = lumet::ReadWholeFile(file);
    ASSERT_TRUE(text.ok()) << file;
    for (const auto& [what, secret] : secrets)
      EXPECT_EQ(text->find(secret), std::string::npos) << what << " in " << file;
  }
}

TEST(Startup, MissingLogElementLogsUnderConfigDirForever) {
  auto sp = NewServer("startup_nolog");
  ASSERT_TRUE(sp);
  // There is no log element here, so the path stays empty and LogDirectory falls back to logs
  // under the configuration directory.
  sp->WriteConfig(
      "<grp_server><server port=\"{port}\" service_path=\"{root}/T1\" "
      "revision_path=\"{root}/REV\"/></grp_server>");
  ASSERT_TRUE(sp->Launch().ok()) << sp->Output();
  EXPECT_NE(sp->Output().find("path=" + sp->configDir() + "/logs keepDays=0"), std::string::npos)
      << sp->Output();
  EXPECT_TRUE(std::filesystem::is_directory(sp->configDir() + "/logs"));
}

}  // namespace
}  // namespace orvo
