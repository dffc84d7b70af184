// Test fixture for the file client API and the orvo command: an in-process
// server on a test database and a scratch store, with one user whose device
// is 127.0.0.2 (remote: encrypted bodies) and 127.0.0.1 (local), a rule set
// for an "rw", an "ao" process and none for a stranger.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "client/files.h"
#include "client/login.h"
#include "orvoserver/apps.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"

namespace orvo::client::testing {

namespace fs = std::filesystem;

inline const std::string kRuleHash(64, 'd');
inline const Process kEditor{"editor", kRuleHash};
inline const Process kDropper{"dropper", kRuleHash};  // add-only
inline const Process kStranger{"stranger", kRuleHash};

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FilesServer : public ::testing::Test {
 protected:
  static constexpr const char* kMac = "f0-00-00-00-00-01";
  static constexpr const char* kUser = "frank";
  static constexpr const char* kPassword = "frank pw";

  void SetUp() override {
    ASSERT_TRUE(f.ok());
    root = fs::temp_directory_path() /
           ("orvo_cf_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "store");
    f.server.cfg.server.service_path = (root / "store").string();
    auto& db = f.db->db();
    int64_t user = orvo::testing::AddUser(db, kUser, kPassword);
    for (const char* ip : {"127.0.0.2", "127.0.0.1"}) {
      int64_t device = orvo::testing::AddDevice(db, ip, kMac);
      orvo::testing::AllowDevice(db, user, device);
      orvo::testing::AddRule(db, device, kEditor.name, kEditor.hash, "", "rw");
      orvo::testing::AddRule(db, device, kDropper.name, kDropper.hash, "", "ao");
    }
    listener = std::make_unique<orvo::testing::TestListener>(f.server);
    c = listener->Connect(true);
    ASSERT_TRUE(c);
    auto sid = LoginAndRegister(*c, Login());
    ASSERT_TRUE(sid.ok()) << sid.message();
    files = std::make_unique<Files>(*c, *sid, kEditor);
  }
  void TearDown() override {
    files.reset();
    c.reset();
    listener.reset();
    fs::remove_all(root);
  }

  LoginOptions Login() const {
    LoginOptions o;
    o.user = kUser;
    o.password = kPassword;
    o.mac = kMac;
    return o;
  }
  // The device folder of the remote client, and a client path in it.
  fs::path Dev(const char* ip = "127.0.0.2") const {
    return root / "store" / (std::string(ip) + "_" + kMac);
  }
  fs::path SP(const std::string& clientPath, const char* ip = "127.0.0.2") const {
    return Dev(ip) / clientPath;
  }
  void Put(const std::string& clientPath, const std::string& bytes, const char* ip = "127.0.0.2") {
    fs::create_directories(SP(clientPath, ip).parent_path());
    std::ofstream(SP(clientPath, ip), std::ios::binary) << bytes;
  }
  // A local file with the bytes, for the transfers.
  fs::path Local(const std::string& name, const std::string& bytes) {
    fs::path p = root / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Names in the device folder that a transfer left behind.
  std::vector<std::string> Leftovers(const char* ip = "127.0.0.2") const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Dev(ip)))
      if (e.path().filename().string().rfind(".", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  orvo::testing::ServerFixture f;
  fs::path root;
  std::unique_ptr<orvo::testing::TestListener> listener;
  std::unique_ptr<Client> c;
  std::unique_ptr<Files> files;
};

}  // namespace orvo::client::testing
