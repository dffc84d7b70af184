/*
 * Tests configuration loading and path joining. The fixture gives each test a temporary directory;
 * a test writes notifier.conf there, loads it through LoadXML and checks the decoded fields or the
 * exact error text. Path joining is tested on strings alone.
 */
#include "notifier/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "endec/key/dek.h"
#include "testsupport/secrets.h"
#include "xml/xml.h"

namespace notify {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_ is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "notifier-conf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/notifier.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  std::string dir_, file_;
};

// Covers the lenient side of decoding: blanks around a number, a plus sign, a negative number, an
// XML entity in the token and an unknown element that is skipped.
TEST_F(ConfigTest, DecodesEveryAttribute) {
  Write(R"(<?xml version="1.0"?>
<push_server>
  <server local_address="10.0.0.1" port=" 10088 " push_port="+10089" access_token="t0k&lt;"/>
  <log path="/var/log/notifier" keep_days="-1"/>
  <other/>
</push_server>)");
  testsupport::NoteSecret("t0k<", "access-token");
  notifierInfo info;
  ASSERT_TRUE(LoadXML(file_, "push_server", info).ok());
  EXPECT_EQ(info.ServerInfo.LocalAddress, "10.0.0.1");
  EXPECT_EQ(info.ServerInfo.Port, 10088);
  EXPECT_EQ(info.ServerInfo.PushPort, 10089);
  EXPECT_EQ(info.ServerInfo.AccessToken, "t0k<");
  EXPECT_EQ(info.LogInfo.Path, "/var/log/notifier");
  EXPECT_EQ(info.LogInfo.KeepDays, -1);
}

TEST_F(ConfigTest, MissingAttributesAreEmptyOrZero) {
  Write("<push_server><server/></push_server>");
  notifierInfo info;
  // A value other than the default shows whether decoding touched the field; with 0 the test could
  // not tell.
  info.LogInfo.KeepDays = 9;
  ASSERT_TRUE(LoadXML(file_, "push_server", info).ok());
  EXPECT_EQ(info.ServerInfo.Port, 0);
  EXPECT_EQ(info.ServerInfo.AccessToken, "");
  EXPECT_EQ(info.LogInfo.KeepDays, 9) << "no log element, nothing decoded into it";
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string want;
  };
  // Each want is compared as a prefix, because the cause after "fail to read file, " is left open.
  // The long number has 20 digits, while the largest int64_t has 19, so it passes the digit check
  // and fails on range.
  const Case cases[] = {
      {"missing file", "", "fail to read file, "},
      {"port not a number", "<push_server><server port=\"abc\"/></push_server>",
       "The " + file_ + " has somethine wrong. strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"number out of range", "<push_server><log keep_days=\"99999999999999999999\"/></push_server>",
       "The " + file_ +
           " has somethine wrong. strconv.ParseInt: parsing \"99999999999999999999\": value out "
           "of range"},
      {"no push_server element", "<grp_server><server port=\"1\"/></grp_server>",
       "Can't find the element 'push_server' in the configuration file '" + file_ + "'"},
  };
  for (const auto& c : cases) {
    // Removes the file of the case before, so that an empty content really means no file.
    fs::remove(file_);
    if (!c.content.empty()) Write(c.content);
    notifierInfo info;
    auto st = LoadXML(file_, "push_server", info);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.message().substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST_F(ConfigTest, ProtectedFileIsNotRead) {
  Write("<push_server><server port=\"10088\"/></push_server>");
  crypto::Bytes clear = "0123456789abcdef";
  endec::DEK dek = endec::DEK::FromClear(clear);
  // The file is first written in clear and then encrypted in place. LoadXML passes no key, so the
  // failure is a missing element rather than a read error.
  ASSERT_TRUE(xml::EncryptXML(file_, dek).ok());
  notifierInfo info;
  EXPECT_EQ(LoadXML(file_, "push_server", info).message(),
            "Can't find the element 'push_server' in the configuration file '" + file_ + "'");
}

TEST(JoinPath, Cases) {
  struct Case {
    const char *dir, *name, *want;
  };
  // An empty name gives the directory itself without a trailing slash, and "." with an empty name
  // stays "." rather than becoming empty.
  const Case cases[] = {
      {".", "notifier.conf", "notifier.conf"},
      {"/etc/notifier", "notifier.conf", "/etc/notifier/notifier.conf"},
      {"/etc/notifier/", "logs", "/etc/notifier/logs"},
      {"/etc/notifier", "", "/etc/notifier"},
      {".", "", "."},
      {".", "logs", "logs"},
      {"conf", "./logs/", "conf/logs"},
      {"/etc/notifier", "/var/log/notifier", "/var/log/notifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace notify
