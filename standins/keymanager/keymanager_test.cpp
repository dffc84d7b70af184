/*
 * These tests run the key manager as a real child process and check what it serves and which state
 * it refuses. Each one takes its own state directory, prepares the dek file or leaves it out, and
 * calls KeyManagerProcess::Start. A refused state shows up as a failed Start whose message carries
 * the child's output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "endec/key/fixed_iv.h"
#include "endec/key/keymanager.h"
#include "rest/request.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "util/hex.h"
#include "util/mac.h"

namespace {

using keymanager_testing::KeyManagerProcess;
namespace fs = std::filesystem;

std::string UniqueDir(const std::string& tag) {
  auto dir = fs::path(::testing::TempDir()) /
             ("kmstate-" + tag + "-" + std::to_string(::getpid()));
  // A process id can come round again, so a directory left by an earlier run is removed first.
  fs::remove_all(dir);
  return dir.string();
}

// No DEK is given, so the child generates one. The key is rebuilt here from the same addresses the
// child gets, and the result is compared with the state file.
TEST(OrvoKeyManager, AnswersTheDEKUnderTheMachineKey) {
  std::string dir = UniqueDir("reply");
  auto km = KeyManagerProcess::Start({.stateDir = dir});
  ASSERT_TRUE(km.ok()) << km.message();

  EXPECT_EQ(fs::status(dir + "/dek").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto reply = rest::Request("GET", (*km)->Url());
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ((*reply)["result"], true);
  auto cipher = util::HexDecode((*reply)["key"].get<std::string>());
  ASSERT_TRUE(cipher.ok());
  auto macKey = util::KeyWithMac(16, util::FixedHwAddrs(keymanager_testing::kTestHwAddrs));
  crypto::AES128 aes;
  ASSERT_TRUE(aes.Init(*macKey, endec::kFixedIV).ok());
  auto clear = aes.Decrypt(*cipher, true);
  ASSERT_TRUE(clear.ok()) << clear.message();
  EXPECT_EQ(*clear, *(*km)->Dek());

  auto other = rest::Request("GET", "http://127.0.0.1:" + std::to_string((*km)->Port()) + "/km/rest/other");
  EXPECT_EQ(other.message().rfind("bad result, status code[404]", 0), 0u) << other.message();
}

TEST(OrvoKeyManager, RefusesStateOthersCanRead) {
  std::string dir = UniqueDir("mode");
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, before the chmod.
  std::ofstream(dir + "/dek") << "0123456789abcdef";
  ::chmod((dir + "/dek").c_str(), 0644);
  auto km = KeyManagerProcess::Start({.stateDir = dir});
  ASSERT_FALSE(km.ok());
  EXPECT_NE(km.message().find("mode 644 lets others read the DEK (want 0600)"), std::string::npos)
      << km.message();
}

TEST(OrvoKeyManager, RefusesEmptyState) {
  std::string dir = UniqueDir("empty");
  fs::create_directories(dir);
  // Mode 0600 passes the permission check, so the refusal must come from the length.
  std::ofstream(dir + "/dek").close();
  ::chmod((dir + "/dek").c_str(), 0600);
  auto km = KeyManagerProcess::Start({.stateDir = dir});
  ASSERT_FALSE(km.ok());
  EXPECT_NE(km.message().find("empty DEK"), std::string::npos) << km.message();
}

}  // namespace
