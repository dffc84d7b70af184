/*
 * Checks the key derivation and the address reading beneath it. The key tests pass fixed address
 * lists and compare with a known digest, while the MacAddrs tests build a folder of fake
 * interfaces or set the environment variable, so no result depends on the machine's own network.
 */
#include "util/mac.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "util/hex.h"

namespace util {
namespace {

// SHA-256 of the text "08:00:27:aa:bb:cc".
constexpr const char* kDigestOf080027 =
    "ea62bcdc4c5adbbaa57ca7063425d3452907c0d44aae6128d7d5cf4710fe7106";

TEST(KeyWithMac, UsesLowestAddressText) {
  struct Case {
    std::vector<std::string> addrs;
  } cases[] = {
      {{"0a:00:27:00:00:01", "08:00:27:aa:bb:cc"}},
      {{"08:00:27:aa:bb:cc", "0a:00:27:00:00:01"}},
      // System texts in upper case compare and hash as lower case.
      {{"0A:00:27:00:00:01", "08:00:27:AA:BB:CC"}},
      // The loopback's all-zero address would be lowest but counts as none.
      {{"00:00:00:00:00:00", "0a:00:27:00:00:01", "08:00:27:aa:bb:cc"}},
  };
  for (const auto& c : cases) {
    auto key = KeyWithMac(16, FixedHwAddrs(c.addrs));
    ASSERT_TRUE(key.ok()) << key.message();
    // 16 key bytes are 32 hex digits, the first half of the digest.
    EXPECT_EQ(HexEncode(*key), std::string(kDigestOf080027).substr(0, 32));
  }
  auto whole = KeyWithMac(32, FixedHwAddrs({"08:00:27:aa:bb:cc"}));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(HexEncode(*whole), kDigestOf080027);
}

TEST(KeyWithMac, NoUsableAddressIsNotFoundMac) {
  // The four-pair text is refused for being all zeros, not for its length.
  for (auto addrs : std::vector<std::vector<std::string>>{
           {}, {"00:00:00:00:00:00"}, {"", "  "}, {"00:00:00:00"}, {"not-an-address"}}) {
    auto key = KeyWithMac(16, FixedHwAddrs(addrs));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.message(), "fail to get mac address, not found mac");
  }
  // One byte more than SHA-256 gives.
  EXPECT_FALSE(KeyWithMac(33, FixedHwAddrs({"08:00:27:aa:bb:cc"})).ok());
}

TEST(MacAddrs, ReadsInterfaceFolders) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / ("net-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A null address leaves the file out, while "" creates an empty one.
  auto iface = [&](const std::string& name, const char* address) {
    fs::create_directories(dir / name);
    if (address) std::ofstream(dir / name / "address") << address;
  };
  iface("lo", "00:00:00:00:00:00\n");
  iface("eth0", "02:FC:00:00:00:01\n");
  iface("tun0", "");       // point-to-point: empty address
  iface("sit0", nullptr);  // no address file
  iface("ib0", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01\n");
  auto addrs = MacAddrs(SysfsHwAddrs(dir.string()));
  ASSERT_TRUE(addrs.ok()) << addrs.message();
  // The folder is listed in no fixed order.
  std::sort(addrs->begin(), addrs->end());
  EXPECT_EQ(*addrs, (std::vector<std::string>{
                        "02:fc:00:00:00:01",
                        "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01"}));
  fs::remove_all(dir);

  auto missing = MacAddrs(SysfsHwAddrs((dir / "none").string()));
  EXPECT_FALSE(missing.ok());
}

TEST(MacAddrs, EnvironmentListReplacesInterfaces) {
  // The destructor clears the variable even when an ASSERT leaves the test early, so later tests
  // do not inherit the list.
  struct Restore {
    ~Restore() { unsetenv(kHwAddrsEnv); }
  } restore;
  setenv(kHwAddrsEnv, "0a:00:27:00:00:01, 08:00:27:aa:bb:cc", 1);
  auto addrs = MacAddrs(DefaultHwAddrs());
  ASSERT_TRUE(addrs.ok());
  EXPECT_EQ(addrs->size(), 2u);
  auto key = KeyWithMac(16, DefaultHwAddrs());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(HexEncode(*key), std::string(kDigestOf080027).substr(0, 32));

  // An empty value still counts as set: the list is empty and the real interfaces are not read.
  setenv(kHwAddrsEnv, "", 1);
  EXPECT_EQ(MacAddrs(DefaultHwAddrs()).message(), "not found mac");
}

}  // namespace
}  // namespace util
