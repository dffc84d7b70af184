// The operator's side of packages and the integrity check, end to end:
// orvoadmin writes the rows, the in-process server reads them over real
// sockets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/login.h"
#include "client/package.h"
#include "dbinfo/dbinfo.h"
#include "endec/key/keymanager.h"
#include "integrity/integrity.h"
#include "orvoadmin/commands.h"
#include "orvoadmin/packages.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "testsupport/secrets.h"

namespace orvoadmin {
namespace {

namespace fs = std::filesystem;

class AdminSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    orvo::testing::TestLogDir();
    ASSERT_TRUE(f.ok());
    dir = fs::temp_directory_path() /
          ("orvoadmin-setup-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto km = keymanager_testing::KeyManagerProcess::Start({.stateDir = (dir / "km").string()});
    ASSERT_TRUE(km.ok()) << km.message();
    km_ = std::move(*km);
    for (const auto& [name, value] : km_->ClientEnv()) ::setenv(name.c_str(), value.c_str(), 1);
    auto dek = endec::NewDEKWithKeyManager(km_->Url());
    ASSERT_TRUE(dek.ok()) << dek.message();
    const auto& i = f.db->info();
    dbinfo_ = (dir / "dbinfo.cfg").string();
    ASSERT_TRUE(dbinfo::EncryptWithDEK(dbinfo_, {i.ID, i.PW, i.DB, i.IP, i.Port}, *dek).ok());
    listener = std::make_unique<orvo::testing::TestListener>(f.server);
  }
  void TearDown() override {
    listener.reset();
    km_.reset();
    fs::remove_all(dir);
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome Admin(std::vector<std::string> args) {
    args.push_back("-dbinfo");
    args.push_back(dbinfo_);
    std::istringstream in;
    std::ostringstream out, err;
    int code = orvoadmin::Run(args, in, out, err);
    testsupport::KeepOutput("orvoadmin", out.str() + err.str());
    return {code, out.str(), err.str()};
  }
  std::string Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // S001 from a remote client that has not logged in.
  void S001() {
    auto c = listener->Connect(true);
    auto r = c->Call("S001");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->Result());
    EXPECT_EQ(r->ResultText(), "success");
  }

  orvo::testing::ServerFixture f;
  fs::path dir;
  std::string dbinfo_;
  std::unique_ptr<keymanager_testing::KeyManagerProcess> km_;
  std::unique_ptr<orvo::testing::TestListener> listener;
};

TEST_F(AdminSetup, IntegrityRegisteredByTheToolIsWhatS001Checks) {
  const fs::path conf = dir / "conf", bin = dir / "bin";
  std::string confFile = Write(conf / "orvoserver.conf", "<grp_server><server port=\"1\"/></grp_server>");
  std::string key = Write(conf / "server.key", "key");
  std::string program = Write(bin / "orvoserver", "program bytes");
  std::string ssl = Write(bin / "libssl.so.3", "ssl");
  f.server.configDir = conf.string();
  f.server.programPath = program;
  const std::string list = "[" + confFile + " " + key + " " + ssl + " " + program + "]";

  S001();  // nothing registered yet
  EXPECT_TRUE(orvo::testing::LogEventually("fail to check integrity, no rows"));

  Outcome r = Admin({"integrity-register", "-config", conf.string(), "-program-dir", bin.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto h = integrity::HashFiles(conf.string(), bin.string());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(r.out.rfind("hash_server_files_08:00:27:aa:bb:cc = " + h->digest + " (4 files)\n", 0),
            0u)
      << r.out;
  S001();
  EXPECT_TRUE(orvo::testing::LogEventually("valid integrity, " + list));

  Write(conf / "orvoserver.conf", "<grp_server><server port=\"2\"/></grp_server>");
  auto changed = integrity::HashFiles(conf.string(), bin.string());
  S001();
  EXPECT_TRUE(orvo::testing::LogEventually("invalid integrity, hash=" + changed->digest +
                                           " regi=" + h->digest));
  EXPECT_TRUE(orvo::testing::LogEventually("invalid integrity, " + list));

  // A program run from its configuration directory: every file twice.
  std::string local = Write(conf / "orvoserver", "program bytes");
  f.server.programPath = local;
  r = Admin({"integrity-register", "-config", conf.string(), "-program-dir", conf.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" (6 files)\n"), std::string::npos) << r.out;
  S001();
  EXPECT_TRUE(orvo::testing::LogEventually("valid integrity, [" + local + " " + confFile + " " +
                                           key + " " + local + " " + confFile + " " + key + "]"));

  r = Admin({"integrity-register", "-config", conf.string()});
  EXPECT_EQ(r.code, 2);
  r = Admin({"integrity-register", "-config", (dir / "none").string(), "-program-dir",
             bin.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("orvoadmin integrity-register: fail to read directory ", 0), 0u) << r.err;
}

TEST_F(AdminSetup, PackagesAddedByTheToolAreWhatPF01Offers) {
  std::string v1 = Write(dir / "pkg" / "orvo-2.3.0.deb", "package two three");
  std::string v2 = Write(dir / "pkg" / "orvo-2.4.0.deb", "package two four");
  auto sha = FileSha256(v2);
  ASSERT_TRUE(sha.ok());

  Outcome r = Admin({"package-add", "ORVO_LINUX", "2.3.0", v1});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Admin({"package-add", "ORVO_LINUX", "2.4.0", v2, "-name", "orvo.deb"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("hash " + *sha + ", the default for its type\n"), std::string::npos)
      << r.out;
  r = Admin({"package-add", "ORVO_WINDOW", "2.4.0", v1, "-hash", "custom", "-default", "N"});
  ASSERT_EQ(r.code, 0) << r.err;

  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string err;
  } refused[] = {
      {{"package-add", "ORVO_MAC", "1", v1}, 1,
       "orvoadmin package-add: invalid package type ORVO_MAC, give ORVO_LINUX or ORVO_WINDOW\n"},
      {{"package-add", "ORVO_LINUX", "1", (dir / "pkg").string()}, 1,
       "orvoadmin package-add: not a regular file, " + (dir / "pkg").string() + "\n"},
      {{"package-add", "ORVO_LINUX", "1", v1, "-default", "yes"}, 2, ""},
      {{"package-add", "ORVO_LINUX", "1"}, 2, ""},
  };
  for (const auto& k : refused) {
    Outcome o = Admin(k.args);
    EXPECT_EQ(o.code, k.code) << o.err;
    if (!k.err.empty()) {
      EXPECT_EQ(o.err, k.err);
    }
  }

  r = Admin({"package-list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header, a, b, c;
  std::getline(lines, header);
  std::getline(lines, a);
  std::getline(lines, b);
  std::getline(lines, c);
  EXPECT_EQ(header, "seq\ttype\tversion\tdefault\tname\thash\tpath");
  EXPECT_NE(a.find("\tORVO_LINUX\t2.3.0\tN\torvo-2.3.0.deb\t"), std::string::npos) << a;
  EXPECT_NE(b.find("\tORVO_LINUX\t2.4.0\tY\torvo.deb\t" + *sha + "\t" + v2), std::string::npos)
      << b;
  EXPECT_NE(c.find("\tORVO_WINDOW\t2.4.0\tN\torvo-2.3.0.deb\tcustom\t"), std::string::npos) << c;

  // The server offers the Linux default to a Linux client.
  auto conn = listener->Connect(true);
  auto user = orvo::testing::AddUser(f.db->db(), "alice", "pw");
  auto device = orvo::testing::AddDevice(f.db->db(), "127.0.0.2", "aa-00-00-00-00-0a");
  orvo::testing::AllowDevice(f.db->db(), user, device);
  orvo::client::LoginOptions o;
  o.user = "alice";
  o.password = "pw";
  o.mac = "aa-00-00-00-00-0a";
  o.deviceType = 3;
  auto sid = orvo::client::LoginAndRegister(*conn, o);
  ASSERT_TRUE(sid.ok()) << sid.message();
  auto info = orvo::client::GetPackageInfo(*conn, *sid);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->filename, "orvo.deb");
  EXPECT_EQ(info->hash, *sha);
  EXPECT_EQ(info->size, static_cast<int64_t>(fs::file_size(v2)));
}

}  // namespace
}  // namespace orvoadmin
