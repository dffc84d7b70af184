// The orvo command's enrolment, passcode login and package download, end to
// end against an in-process server: oathtool makes the passcodes at the
// server's injected time, zbarimg reads the saved QR picture, openssl
// digests the downloaded package.
#include <stdlib.h>
#include <sys/stat.h>

#include "client/files_testing.h"
#include "client/orvo/cli.h"
#include "totp/qr.h"
#include "totp/totp.h"
#include "util/run.h"

namespace orvo::cli {
namespace {

using client::testing::FilesServer;
namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

std::string Oathtool(const std::string& secret, int64_t t) {
  auto r = util::Run({"oathtool", "--totp", "-b", "--now", "@" + std::to_string(t), secret});
  EXPECT_TRUE(r.ok() && r->status == 0);
  return r.ok() ? r->out.substr(0, 6) : "";
}

std::string OpensslSha256(const fs::path& p) {
  auto r = util::Run({"openssl", "dgst", "-sha256", "-r", p.string()});
  EXPECT_TRUE(r.ok() && r->status == 0);
  return r.ok() ? r->out.substr(0, 64) : "";
}

class OrvoSetup : public FilesServer {
 protected:
  void SetUp() override {
    FilesServer::SetUp();
    for (const char* v : {"ORVO_SERVER", "ORVO_USER", "ORVO_MAC"}) ::unsetenv(v);
  }
  // orvo as the fixture's user from 127.0.0.2; input is standard input.
  Outcome Orvo(std::vector<std::string> args, const std::string& input) {
    std::vector<std::string> all = {"-server", "127.0.0.1:" + std::to_string(listener->port()),
                                    "-user", kUser, "-mac", kMac, "-from", "127.0.0.2"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in(input);
    std::ostringstream out, err;
    Io io{in, out, err, false, false};
    int code = cli::Run(all, io);
    return {code, out.str(), err.str()};
  }
  std::string Stored(const std::string& column) {
    auto r = f.db->db().QueryCol("select " + column + " from user_info where ui_userid = ?",
                                 {std::string(kUser)});
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  }
  const std::string pw = std::string(kPassword) + "\n";
};

TEST_F(OrvoSetup, EnrolmentFromSetupToPasscodeLogin) {
  fs::path png = root / "qr.png";
  Outcome r = Orvo({"totp-setup", "-png", png.string()}, pw);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string secret = Stored("totp_secret_key");
  ASSERT_EQ(secret.size(), 32u);
  const std::string uri = totp::KeyURI(totp::kIssuer, kUser, secret);
  EXPECT_EQ(r.out.rfind("TOTP secret of frank: " + secret + "\nkey URI: " + uri + "\n\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("The server asks you to choose a new password.\n"), std::string::npos);
  // The terminal drawing is the code of the key URI.
  size_t start = r.out.find("\n\n") + 2;
  auto drawn = totp::ReadTerminalDrawing(r.out.substr(start, r.out.find("\n\n", start) - start));
  auto qr = totp::EncodeQR(uri);
  ASSERT_TRUE(qr.ok());
  EXPECT_TRUE(drawn.dark == qr->dark);
  // The saved picture, readable by its owner only, decodes to it too.
  struct stat st {};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto z = util::Run({"zbarimg", "--raw", "-q", png.string()});
  ASSERT_TRUE(z.ok() && z->status == 0);
  EXPECT_EQ(z->out, uri + "\n");

  const int64_t now = f.clock.UnixSeconds();
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string err;
  } logins[] = {
      {"wrong passcode", pw + "000000\n", 1,
       "orvo: fail to log in as frank, TA01, Invalid a passcode!\n"},
      {"no passcode", pw, 1, "orvo: no passcode on standard input\n"},
      {"right passcode", pw + Oathtool(secret, now) + "\n", 0, ""},
      {"previous step", pw + Oathtool(secret, now - 30) + "\n", 0, ""},
  };
  for (const auto& k : logins) {
    SCOPED_TRACE(k.name);
    Outcome o = Orvo({"-totp", "ls"}, k.input);
    EXPECT_EQ(o.code, k.code) << o.err;
    EXPECT_EQ(o.err, k.err);
  }

  r = Orvo({"totp-confirm"}, "wrong\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo totp-confirm: fail to confirm TOTP for frank, passwd[***] not match\n");
  r = Orvo({"totp-confirm"}, pw);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "TOTP secret of frank confirmed\n");
  r = Orvo({"totp-setup"}, pw);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo totp-setup: fail to set up TOTP for frank, user_info totp_secret_key "
                   "has been setup already\n");
  EXPECT_EQ(Stored("totp_secret_key"), secret);
}

TEST_F(OrvoSetup, UpdateDownloadsThePackage) {
  // 50 MiB made quickly: one random MiB, each copy stamped with its index.
  const std::string block = client::testing::RandomBytes(1 << 20, 5);
  fs::path source = root / "orvo-2.4.0.deb";
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 50; ++i) {
      std::string b = block;
      b.replace(0, 8, fmt::format("{:08d}", i));
      out << b;
    }
  }
  const std::string sha = OpensslSha256(source);
  auto offer = [&](const std::string& name, const std::string& hash, const fs::path& file) {
    ASSERT_TRUE(f.db->db().Exec("delete from smart_upgrade").ok());
    ASSERT_TRUE(f.db->db().Exec("insert into smart_upgrade (type, version, package_name, "
                                "process_hash, real_file_path, `default`) values "
                                "('ORVO_LINUX', '2.4.0', ?, ?, ?, 'Y')",
                                {name, hash, file.string()})
                    .ok());
  };
  fs::path down = root / "down";
  fs::create_directories(down);

  Outcome r = Orvo({"update", down.string()}, pw);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo update: fail to get the package information, fail to get package path, "
                   "no rows\n");

  offer("../orvo.deb", sha, source);  // only the last element of the name counts
  r = Orvo({"update", down.string()}, pw);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, (down / "orvo.deb").string() + " (52428800 bytes, SHA-256 verified)\n");
  EXPECT_EQ(OpensslSha256(down / "orvo.deb"), sha);
  EXPECT_FALSE(fs::exists(root / "orvo.deb"));

  r = Orvo({"-client-version", "2.4.0", "update", down.string()}, pw);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "already up to date\n");
  r = Orvo({"-device-type", "1", "update", down.string()}, pw);  // no Windows package
  EXPECT_EQ(r.code, 1);

  // A package that does not match its hash is not kept.
  fs::remove(down / "orvo.deb");
  fs::path small = root / "small.deb";
  std::ofstream(small) << "not what was registered";
  offer("orvo.deb", std::string(64, 'a'), small);
  r = Orvo({"update", down.string()}, pw);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo update: the package's SHA-256 " + OpensslSha256(small) +
                       " differs from the server's hash " + std::string(64, 'a') + "\n");
  EXPECT_TRUE(fs::is_empty(down));
}

TEST_F(OrvoSetup, IntegrityCheckNeedsNoLogin) {
  Outcome r = Orvo({"integrity-check"}, "");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "the server checked its installed files; its log has the outcome\n");
  // Nothing is registered for this machine in the test database.
  EXPECT_TRUE(orvo::testing::LogEventually("fail to check integrity, no rows"));
}

}  // namespace
}  // namespace orvo::cli
