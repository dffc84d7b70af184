#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dbinfo/dbinfo.h"
#include "endec/key/keymanager.h"
#include "orvoadmin/common.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "xml/xml.h"
#include "testsupport/secrets.h"

namespace orvoadmin {
namespace {

namespace fs = std::filesystem;
using keymanager_testing::KeyManagerProcess;

// Binary mode keeps enciphered bytes and line ends as they are. A file that cannot be opened reads
// as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The code is the program's exit code: 0 for success, 1 for a failure, 2 for a misuse. It is -1
// when the child was ended by a signal and 127 when the program could not be started.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the orvoadmin program with the given standard input and environment.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run side by side in different processes
    // out of each other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("orvoadmin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto km = KeyManagerProcess::Start({.stateDir = (dir_ / "km").string()});
    ASSERT_TRUE(km.ok()) << km.message();
    km_ = std::move(*km);
    // Asks the same Key Manager as the program will, so that values the program enciphers can be
    // opened here with dek_.
    auto dek = endec::NewDEKWithKeyManager(
        km_->Url(), util::FixedHwAddrs(keymanager_testing::kTestHwAddrs));
    ASSERT_TRUE(dek.ok()) << dek.message();
    dek_ = std::move(*dek);
  }
  void TearDown() override {
    // The Key Manager goes first because its state directory lies inside the directory removed
    // next.
    km_.reset();
    fs::remove_all(dir_);
  }

  // Files rather than pipes carry the streams: a child that prints a lot never blocks on a full
  // pipe, so the parent can simply wait and read afterwards.
  Outcome Admin(const std::vector<std::string>& args, const std::string& input = "") {
    NoteInput(input);
    fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    auto vars = km_->ClientEnv();
    // A test's own settings follow those of the Key Manager; the vector is empty unless the test
    // fills it before calling Admin.
    vars.insert(vars.end(), envOverride_.begin(), envOverride_.end());
    std::vector<std::string> env = keymanager_testing::EnvironWith(vars);
    // These pointers lead into the strings of env, and those of argv into args, so neither may
    // change before the exec. Both arrays are built before the fork, which leaves the child
    // nothing to allocate.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(ORVOADMIN_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The order matters: index 0, 1 and 2 become the descriptors of the same number in the child.
    int fds[] = {::open(in.c_str(), O_RDONLY | O_CLOEXEC),
                 ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                 ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    pid_t pid = ::fork();
    if (pid == 0) {
      // The copies made by dup2 do not carry O_CLOEXEC, so they survive the exec while the
      // originals close.
      for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
      ::execve(ORVOADMIN_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    for (int fd : fds) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid has returned, when the child can no longer add to either file.
    Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
    testsupport::KeepOutput("orvoadmin", o.out + o.err);
    return o;
  }
  // orvoadmin takes passwords and values to encipher on standard input only.
  static void NoteInput(const std::string& input) {
    // Noted line by line without the line end, since that is the form in which a one-line password
    // is used.
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);) testsupport::NoteSecret(line, "admin-input");
  }

  fs::path dir_;
  std::unique_ptr<KeyManagerProcess> km_;
  endec::DEK dek_;
  std::vector<std::pair<std::string, std::string>> envOverride_;
};

TEST_F(AdminTest, DBInfoWritesAFileTheServerReads) {
  std::string file = (dir_ / "dbinfo.cfg").string();
  // Mixes the one-dash, two-dash and equals-sign forms of a flag in one call. The blank inside the
  // password must survive, while its final line end must not.
  Outcome r = Admin({"dbinfo", file, "-id", "orvo", "--db=orvodb", "-ip", "10.0.0.7", "-port", "3310"},
                    "pass word\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, file + " written\n");
  auto info = dbinfo::DecryptWithDEK(file, dek_);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->ID, "orvo");
  EXPECT_EQ(info->PW, "pass word");
  EXPECT_EQ(info->DB, "orvodb");
  EXPECT_EQ(info->IP, "10.0.0.7");
  EXPECT_EQ(info->Port, "3310");

  // From a file, never from the command line, where anyone on the machine
  // can read it.
  testsupport::NoteSecret("file pw", "db-password");
  std::ofstream(dir_ / "pw.txt") << "file pw\n";
  r = Admin({"dbinfo", file, "-id", "orvo", "-db", "orvodb", "-pw-file", (dir_ / "pw.txt").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  info = dbinfo::DecryptWithDEK(file, dek_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->PW, "file pw");
  EXPECT_EQ(info->IP, "127.0.0.1");
  EXPECT_EQ(info->Port, "3306");
  // The default address is not stored: the file has no "ip=" in it, yet reading it gives
  // 127.0.0.1.
  EXPECT_EQ(Slurp(file).find("ip="), std::string::npos);

  r = Admin({"dbinfo", file, "-id", "orvo", "-db", "orvodb", "-pw-file", (dir_ / "none").string()});
  EXPECT_EQ(r.code, 1);
  // A search from the end limited to position 0 is a prefix test; the system's own error text
  // after it is left open.
  EXPECT_EQ(r.err.rfind("orvoadmin dbinfo: fail to read -pw-file, ", 0), 0u) << r.err;
}

TEST_F(AdminTest, EncryptValueForTheDEK) {
  Outcome r = Admin({"encrypt-value"}, "tls key pässword\n");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The output is hex digits and one line end, which is cut off here because it is not part of the
  // value.
  auto clear = dek_.DecryptHex(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(clear.ok()) << clear.message();
  EXPECT_EQ(*clear, "tls key pässword");

  // This file has no final line end, so nothing may be trimmed from the value.
  std::ofstream(dir_ / "value.txt") << "smtp";
  r = Admin({"encrypt-value", "-value-file", (dir_ / "value.txt").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(*dek_.DecryptHex(r.out.substr(0, r.out.size() - 1)), "smtp");
}

TEST_F(AdminTest, ProtectAndUnprotectConfig) {
  std::string file = (dir_ / "orvoserver.conf").string();
  const std::string plain = "<grp_server><server port=\"10443\"/></grp_server>\n";
  std::ofstream(file) << plain;

  Outcome r = Admin({"protect-config", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, file + " encrypted\n");
  std::string sealed = Slurp(file);
  // The enciphered bytes are expected not to form valid UTF-8, unlike the plain XML.
  EXPECT_FALSE(xml::IsUTF8(sealed));
  std::string port;
  // Loads the enciphered file with the DEK at hand, showing that it is usable without being
  // decrypted on disk first.
  auto st = xml::LoadXML(file, "grp_server",
                         [&](const pugi::xml_node& n) {
                           port = n.child("server").attribute("port").value();
                           return lumet::Status::OK();
                         },
                         &dek_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(port, "10443");

  // A second run must be refused and leave the file byte for byte as it was, or the configuration
  // would be enciphered twice.
  r = Admin({"protect-config", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvoadmin protect-config: fail to encrypt config file, encrypted file?\n");
  EXPECT_EQ(Slurp(file), sealed);

  r = Admin({"unprotect-config", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, file + " decrypted\n");
  // The round trip restores the exact text, final line end included.
  EXPECT_EQ(Slurp(file), plain);

  r = Admin({"unprotect-config", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvoadmin unprotect-config: fail to decrypt config file, plain text file?\n");
}

TEST_F(AdminTest, KeyManagerDown) {
  // Taken while the Key Manager still runs, since the expected message names the address.
  std::string url = km_->Url();
  ASSERT_TRUE(km_->Stop().ok());
  Outcome r = Admin({"encrypt-value"}, "x");
  EXPECT_EQ(r.code, 1);
  std::string want = "orvoadmin encrypt-value: fail to get DEK with Key Manager, url=" + url +
                     ", err=fail to get DEK with key manager, fail to request, ";
  // Compares the start alone, because the rest is the text of the failed request. Standard output
  // must stay empty so that a script cannot take an error for a value.
  EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(AdminTest, NoMachineAddress) {
  // An empty ORVO_HWADDRS leaves the program without a machine address, and it fails while making
  // the MAC key.
  envOverride_ = {{"ORVO_HWADDRS", ""}};
  Outcome r = Admin({"encrypt-value"}, "x");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("err=fail to get MAC key, fail to get mac address, not found mac"),
            std::string::npos)
      << r.err;
}

TEST_F(AdminTest, Misuse) {
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      {{}, "Usage: orvoadmin <command>"},
      {{"rotate-keys"}, "orvoadmin: unknown command rotate-keys\n"},
      {{"dbinfo", "f", "-id", "u"}, "orvoadmin dbinfo: -id and -db are required\n"},
      {{"dbinfo", "f", "-id", "u", "-db", "d", "-port", "99999"},
       "orvoadmin dbinfo: -port must be a number from 1 to 65535\n"},
      {{"dbinfo", "-id", "u", "-db", "d"}, "orvoadmin dbinfo: give one FILE\n"},
      {{"dbinfo", "f", "-user", "u"}, "orvoadmin dbinfo: unknown flag -user\n"},
      {{"encrypt-value", "-value-file"}, "orvoadmin encrypt-value: flag -value-file needs a value\n"},
      // Secrets are not taken on the command line.
      {{"dbinfo", "f", "-id", "u", "-db", "d", "-pw", "secret"},
       "orvoadmin dbinfo: unknown flag -pw\n"},
      {{"encrypt-value", "-value", "secret"}, "orvoadmin encrypt-value: unknown flag -value\n"},
      {{"encrypt-value"}, "orvoadmin encrypt-value: empty value\n"},
      {{"protect-config"}, "orvoadmin protect-config: give one FILE\n"},
  };
  // Each case runs with empty standard input, which is what makes the bare encrypt-value report an
  // empty value. Messages are matched by their start, as more text such as a usage line may
  // follow.
  for (const auto& c : cases) {
    Outcome r = Admin(c.args);
    EXPECT_EQ(r.code, 2) << c.errStart;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
  }
  Outcome help = Admin({"help"});
  EXPECT_EQ(help.code, 0);
  // Ties the help text to the command table: a command added to Commands() must show up in the
  // help.
  for (const auto& c : Commands()) EXPECT_NE(help.out.find(c.name), std::string::npos) << c.name;
}

TEST(AdminParseArgs, FlagForms) {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  // Here "--port=" gives an empty value rather than an error, "b" is positional although flags
  // came before it, and "-c" is positional because "--" ended the flags.
  ASSERT_TRUE(ParseArgs({"a", "-id", "u", "--db", "d", "-ip=1.2.3.4", "--port=", "b", "--", "-c"},
                        {"id", "db", "ip", "port"}, &pos, &flags)
                  .ok());
  EXPECT_EQ(pos, (std::vector<std::string>{"a", "b", "-c"}));
  EXPECT_EQ(flags, (std::map<std::string, std::string>{
                       {"id", "u"}, {"db", "d"}, {"ip", "1.2.3.4"}, {"port", ""}}));
  // A value may itself start with a dash.
  flags.clear();
  ASSERT_TRUE(ParseArgs({"-pw", "-secret-"}, {"pw"}, &pos, &flags).ok());
  EXPECT_EQ(flags["pw"], "-secret-");
}

}  // namespace
}  // namespace orvoadmin
