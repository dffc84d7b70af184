/*
 * Checks the settings reader and writer on files in the test temp directory. The fixture makes a
 * key and a file path for the running test; the tests encipher single values with that key, lay
 * out the lines by hand and compare the decoded fields or the error text. The reader also takes
 * settings from the process environment, so the fixture clears those variables before and after
 * each test. The last test lets the writer produce the file and reads it back with the same key.
 */
#include "dbinfo/dbinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dbinfo {
namespace {

namespace fs = std::filesystem;

// One of these left set by the shell or by an earlier test would replace a value from the file and
// change the result under test.
const char* kEnvNames[] = {"DB_USER", "DB_PASSWORD", "DB_NAME", "DB_IP", "DB_PORT"};

class DBInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* e : kEnvNames) unsetenv(e);
    std::string clear = "0123456789abcdef0123456789abcdef";
    dek_ = endec::DEK::FromClear(clear);
    // The process id and the test name keep parallel runs from sharing a file.
    path_ = (fs::path(::testing::TempDir()) /
             ("dbinfo-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg"))
                .string();
  }
  void TearDown() override {
    for (const char* e : kEnvNames) unsetenv(e);
    // MissingFile never creates this path; remove then returns false and does not throw.
    fs::remove(path_);
  }
  std::string Enc(const std::string& v) { return *dek_.EncryptHex(v); }
  // The temporary stream closes at the end of the statement, so the text is complete before the
  // reader opens the file. Binary mode keeps "\r\n" as given.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  endec::DEK dek_;
  std::string path_;
};

TEST_F(DBInfoTest, ReadsEveryLine) {
  // The pw line has blanks around the name and the value and ends in "\r\n", so it reads correctly
  // only when both sides are trimmed. The "=" in its clear text is hidden by the hex and does not
  // upset the split.
  Write("id=" + Enc("orvo") + "\n pw = " + Enc("s3cret p=w") + " \r\ndb=" + Enc("orvodb") +
        "\nip=" + Enc("10.0.0.5") + "\nport=" + Enc("3310") + "\ncomment=ignored\n");
  auto info = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->ID, "orvo");
  EXPECT_EQ(info->PW, "s3cret p=w");
  EXPECT_EQ(info->DB, "orvodb");
  EXPECT_EQ(info->IP, "10.0.0.5");
  EXPECT_EQ(info->Port, "3310");
}

TEST_F(DBInfoTest, MissingIpAndPortMeanLocalDefault) {
  Write("id=" + Enc("orvo") + "\npw=" + Enc("pw") + "\ndb=" + Enc("orvodb") + "\n");
  auto info = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->IP, "127.0.0.1");
  EXPECT_EQ(info->Port, "3306");

  // Without a port line in the file, the variable has to win over the default as well; ID shows
  // that the other settings still come from the file.
  setenv("DB_PORT", "3307", 1);
  info = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Port, "3307");
  EXPECT_EQ(info->ID, "orvo");
}

TEST_F(DBInfoTest, EnvironmentReplacesEachSetting) {
  // The file sets all five names, so each expected value tells which source won.
  Write("id=" + Enc("orvo") + "\npw=" + Enc("pw") + "\ndb=" + Enc("orvodb") + "\nip=" +
        Enc("10.0.0.5") + "\nport=" + Enc("3310") + "\n");
  setenv("DB_USER", "u2", 1);
  setenv("DB_PASSWORD", "p2", 1);
  setenv("DB_NAME", "d2", 1);
  setenv("DB_IP", "127.0.0.2", 1);
  setenv("DB_PORT", "", 1);  // empty: no override
  auto info = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ID, "u2");
  EXPECT_EQ(info->PW, "p2");
  EXPECT_EQ(info->DB, "d2");
  EXPECT_EQ(info->IP, "127.0.0.2");
  EXPECT_EQ(info->Port, "3310");
}

TEST_F(DBInfoTest, MalformedLinesArePrintedAndSkipped) {
  Write("id=" + Enc("orvo") + "\nno equals sign\n\nport=1=2\npw=" + Enc("pw") + "\n");
  ::testing::internal::CaptureStdout();
  auto info = DecryptWithDEK(path_, dek_);
  // Ends the capture before the first assertion, whose early return would leave standard output
  // redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(out, "invalid format: no equals sign\ninvalid format: \ninvalid format: port=1=2\n");
  EXPECT_EQ(info->ID, "orvo");
  EXPECT_EQ(info->PW, "pw");
  // The line "port=1=2" was skipped, so port counts as missing and gets the default.
  EXPECT_EQ(info->Port, "3306");
}

TEST_F(DBInfoTest, DamagedValuesFail) {
  std::string other = "another DEK 0123";
  endec::DEK wrong = endec::DEK::FromClear(other);
  // error is compared as a prefix. The first row gives the whole message with the offset; the
  // others stop after the comma and leave the wording of the cause open. The db value is cut to 20
  // hex digits, or 10 bytes, which is less than one 16-byte AES block.
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"id=" + Enc("orvo") + "\npw=zz" + Enc("pw") + "\n",
       "fail to decrypt pw in " + path_ + ", invalid hex character 'z' at offset 0"},
      {"id=" + Enc("orvo") + "\ndb=" + Enc("orvodb").substr(0, 20) + "\n",
       "fail to decrypt db in " + path_ + ", "},
      {"port=" + *wrong.EncryptHex("3306") + "\n", "fail to decrypt port in " + path_ + ", "},
  };
  for (const auto& c : cases) {
    Write(c.file);
    auto info = DecryptWithDEK(path_, dek_);
    ASSERT_FALSE(info.ok()) << c.file;
    EXPECT_EQ(info.message().substr(0, c.error.size()), c.error);
  }
  // An override makes the damaged value irrelevant.
  Write("pw=zz\n");
  setenv("DB_PASSWORD", "clear", 1);
  auto info = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->PW, "clear");
}

TEST_F(DBInfoTest, MissingFile) {
  auto info = DecryptWithDEK(path_ + ".none", dek_);
  EXPECT_EQ(info.message(), "fail to open cfg, file=" + path_ + ".none, No such file or directory");
}

TEST_F(DBInfoTest, WriterRoundTrips) {
  // The password holds a non-ASCII letter and a blank, so the round trip has to keep its bytes
  // unchanged.
  DBInfo full{"orvo", "pä ss", "orvodb", "10.1.1.1", "3309"};
  ASSERT_TRUE(EncryptWithDEK(path_, full, dek_).ok());
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->ID, full.ID);
  EXPECT_EQ(back->PW, full.PW);
  EXPECT_EQ(back->DB, full.DB);
  EXPECT_EQ(back->IP, full.IP);
  EXPECT_EQ(back->Port, full.Port);

  // Writes over the file from above, so the old ip and port lines must be gone, not merely left
  // unwritten.
  ASSERT_TRUE(EncryptWithDEK(path_, {"orvo", "", "orvodb", "", ""}, dek_).ok());
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The values are hex, so neither name can turn up inside one by chance.
  EXPECT_EQ(text.find("ip="), std::string::npos);
  EXPECT_EQ(text.find("port="), std::string::npos);
  back = DecryptWithDEK(path_, dek_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PW, "");  // an empty password is written and read back
  EXPECT_EQ(back->IP, "127.0.0.1");
  EXPECT_EQ(back->Port, "3306");
}

}  // namespace
}  // namespace dbinfo
