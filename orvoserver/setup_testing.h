// Test fixture for the second factor, setup mode and package files: an
// in-process server on a test database with its own global properties, and
// one user "alice" (password "alice-pw") allowed on 127.0.0.2 (remote:
// enciphered bodies) and 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "client/login.h"
#include "lumet/globalprops/globalprops.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "testsupport/secrets.h"
#include "util/run.h"

namespace orvo::testing {

// Debian's oathtool: the TOTP code of a Base32 secret at a Unix time.
inline std::string Oathtool(const std::string& secret, int64_t t) {
  auto r = util::Run({"oathtool", "--totp", "-b", "--now", "@" + std::to_string(t), secret});
  EXPECT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.message());
  if (!r.ok()) return "";
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  testsupport::NoteSecret(secret, "totp-secret");
  testsupport::NoteSecret(out, "passcode");
  return out;
}

inline int CountOf(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<int>(std::count(v.begin(), v.end(), x));
}

class SetupServer : public ::testing::Test {
 protected:
  static constexpr const char* kRemoteMac = "aa-bb-cc-00-00-02";
  static constexpr const char* kLocalMac = "aa-bb-cc-00-00-01";

  void SetUp() override {
    ASSERT_TRUE(f.ok());
    root = std::filesystem::temp_directory_path() /
           ("orvo_setup_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    f.server.cfg.server.service_path = (root / "T1").string();
    f.server.props = &props;
    alice = AddUser(db(), "alice", "alice-pw", "Alice Kim");
    remoteDevice = AddDevice(db(), "127.0.0.2", kRemoteMac);
    localDevice = AddDevice(db(), "127.0.0.1", kLocalMac);
    AllowDevice(db(), alice, remoteDevice);
    AllowDevice(db(), alice, localDevice);
    listener = std::make_unique<TestListener>(f.server);
  }
  void TearDown() override {
    listener.reset();
    std::filesystem::remove_all(root);
  }

  lumet::xsql::DB& db() { return f.db->db(); }
  client::LoginOptions Alice(bool remote = true) {
    client::LoginOptions o;
    o.user = "alice";
    o.password = "alice-pw";
    o.mac = remote ? kRemoteMac : kLocalMac;
    return o;
  }
  // A connection with its security key.
  std::unique_ptr<client::Client> Keyed(bool remote = true) {
    auto c = listener->Connect(remote);
    EXPECT_TRUE(c && client::GenerateSecurityKey(*c).ok());
    if (c) testsupport::NoteSecret(c->securityKey(), "session-key");
    return c;
  }
  // A connection logged in as alice (L100).
  std::unique_ptr<client::Client> LoggedIn(bool remote = true) {
    auto c = Keyed(remote);
    auto l = client::Login(*c, Alice(remote));
    EXPECT_TRUE(l.ok() && l->result) << (l.ok() ? l->resultText : l.message());
    return c;
  }
  // A registered session of alice (L901) with the device type and version.
  std::unique_ptr<client::Client> Registered(std::string* sid, int16_t deviceType = 1,
                                             const std::string& version = "2.2.0") {
    auto c = Keyed(true);
    if (c) *sid = Register(*c, deviceType, version);
    return c;
  }
  // L100 and L901 on a keyed connection; the new session ID.
  std::string Register(client::Client& c, int16_t deviceType, const std::string& version) {
    client::LoginOptions o = Alice();
    o.deviceType = deviceType;
    o.clientVersion = version;
    auto l = client::Login(c, o);
    EXPECT_TRUE(l.ok() && l->result) << (l.ok() ? l->resultText : l.message());
    auto r = client::RegisterSession(c, o);
    EXPECT_TRUE(r.ok() && r->result) << (r.ok() ? r->resultText : r.message());
    return r.ok() ? r->sessionID : "";
  }
  UserInfo State(const std::string& user = "alice") {
    return f.accounts->NewUserInfoWithUserID(user);
  }
  std::string Column(const std::string& column, const std::string& user = "alice") {
    auto r = db().QueryCol("select " + column + " from user_info where ui_userid = ?", {user});
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  }
  int Events(const std::string& code) { return CountOf(EventCodes(db()), code); }

  ServerFixture f;
  lumet::globalprops::Props props;
  std::filesystem::path root;
  int64_t alice = 0, remoteDevice = 0, localDevice = 0;
  std::unique_ptr<TestListener> listener;
};

}  // namespace orvo::testing
