// The notifier program end to end: a child process against the stand-in Key
// Manager, driven over real HTTP and push connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumet/file.h"
#include "notifier/test_client.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "testsupport/ports.h"
#include "testsupport/secrets.h"

namespace notify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// A file that can't be read gives an empty string, so a search in it finds nothing.
std::string ReadAll(const std::string& path) {
  return lumet::ReadWholeFile(path).value_or("");
}

using testsupport::FreePort;

// One run of the notifier binary; standard output and error go to a file.
class Program {
 public:
  Program(const std::vector<std::string>& args, const Env& env, const std::string& out)
      : out_(out) {
    // O_CLOEXEC closes this descriptor at exec; the copies that dup2 puts on 1 and 2 don't carry
    // the flag and stay open in the notifier.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Added to the inherited environment; the last argument makes setenv replace a variable that
      // is already set.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(NOTIFIER_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(NOTIFIER_BIN, argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  // pid_ is -1 once the child has been reaped. The check matters because kill with -1 would signal
  // every process the user may signal. SIGKILL can't be caught, so the blocking waitpid after it
  // ends and leaves no zombie.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 if the program is still running after `limit`.
  int Wait(std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs, so the loop sleeps and asks again
      // until the limit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported the way shells do, as 128 plus the signal number: SIGTERM,
        // 15, gives 143. A failed exec shows as 127.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  // Waits until the output holds text (false if the program ends first).
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (Output().find(text) != std::string::npos) return true;
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        // The child may have written the text between the read above and its exit, so its finished
        // output is searched once more.
        return Output().find(text) != std::string::npos;
      }
    }
    return false;
  }
  std::string Output() const { return ReadAll(out_); }
  pid_t pid() const { return pid_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Each test has its own temporary folder, which serves as the configuration directory and also
// takes the program's output and the Key Manager's state. env_ starts empty and is handed over
// when Run is called, so StartKeyManager or the test must fill it first.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder holds the notifier's logs and output: kept for a secrets scan.
    std::string tmpl =
        testsupport::ScanLogDir((fs::temp_directory_path() / "notifier-prog-XXXXXX").string());
    // mkdtemp writes the chosen name over the X's in place, hence the writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    conf_ = dir_ + "/notifier.conf";
  }
  void TearDown() override { testsupport::RemoveUnlessScanned(dir_); }

  void StartKeyManager() {
    keymanager_testing::Options o;
    o.stateDir = dir_ + "/km";
    auto km = keymanager_testing::KeyManagerProcess::Start(o);
    ASSERT_TRUE(km.ok()) << km.message();
    km_ = std::move(*km);
    env_ = km_->ClientEnv();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on file before a program is run on it.
  void WriteConf(const std::string& server, const std::string& log = "<log path=\"logs\" keep_days=\"3\"/>") {
    std::ofstream(conf_) << "<?xml version=\"1.0\"?>\n<push_server>\n  " << server << "\n  " << log
                         << "\n</push_server>\n";
  }
  std::unique_ptr<Program> Run(std::vector<std::string> args) {
    // Numbered files, out1.txt, out2.txt and so on, keep the outputs of several runs in one test
    // apart.
    return std::make_unique<Program>(args, env_, dir_ + "/out" + std::to_string(++runs_) + ".txt");
  }

  std::string dir_, conf_;
  std::unique_ptr<keymanager_testing::KeyManagerProcess> km_;
  Env env_;
  int runs_ = 0;
};

// The URL points to a port picked as free. A start-up that asked for the DEK there would keep
// retrying and Wait would return -1, so status 0 shows that -version is handled before the DEK.
TEST_F(ProgramTest, VersionNeedsNoKeyManager) {
  env_ = {{"ORVO_KEY_MANAGER_URL", "http://127.0.0.1:" + std::to_string(FreePort()) + "/km/rest/dek"}};
  auto p = Run({"-version"});
  EXPECT_EQ(p->Wait(), 0);
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // build stamp open.
  EXPECT_EQ(p->Output().rfind("version=2.2.0.40 buildstamp=", 0), 0u) << p->Output();
}

TEST_F(ProgramTest, WaitsForTheKeyManager) {
  std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/km/rest/dek";
  env_ = {{"ORVO_KEY_MANAGER_URL", url}};
  // These ports are never bound, because the program doesn't get past the wait for the DEK.
  WriteConf("<server port=\"1\" push_port=\"2\"/>");
  auto p = Run({"-config", dir_});
  EXPECT_TRUE(p->WaitOutput("fail to get DEK with Key Manager, url=" + url +
                            ", err=fail to get DEK with key manager, "))
      << p->Output();
  EXPECT_EQ(p->Wait(100ms), -1) << "start-up goes on waiting";
}

// The runs build on each other: each one works on the file the one before it left. All of them end
// with status 0, failures included, so the printed text is what tells the outcomes apart.
TEST_F(ProgramTest, EncryptedConfigurationIsNotLoaded) {
  StartKeyManager();
  const std::string token = "stored-token-93b1d7";
  testsupport::NoteSecret(token, "access-token");
  WriteConf("<server port=\"1\" push_port=\"2\" access_token=\"" + token + "\"/>");
  const std::string plain = ReadAll(conf_);

  auto enc = Run({"-config", dir_, "-enc"});
  EXPECT_EQ(enc->Wait(), 0);
  EXPECT_NE(enc->Output().find(conf_ + " encrypted\n"), std::string::npos) << enc->Output();
  EXPECT_NE(ReadAll(conf_), plain);
  EXPECT_EQ(ReadAll(conf_).find(token), std::string::npos) << "the stored file hides the token";

  auto start = Run({"-config", dir_});
  EXPECT_EQ(start->Wait(), 0);
  EXPECT_NE(start->Output().find("Can't find the element 'push_server' in the configuration "
                                 "file '" + conf_ + "'\n"),
            std::string::npos)
      << start->Output();

  // A second -enc must refuse the file; the exact match after -dec below also shows that this
  // attempt left it unharmed.
  auto again = Run({"-config", dir_, "-enc"});
  EXPECT_EQ(again->Wait(), 0);
  EXPECT_NE(again->Output().find("fail to encrypt config file, encrypted file?"), std::string::npos);

  auto dec = Run({"-config", dir_, "-dec"});
  EXPECT_EQ(dec->Wait(), 0);
  EXPECT_NE(dec->Output().find(conf_ + " decrypted\n"), std::string::npos) << dec->Output();
  // The round trip must give back the same bytes, layout and XML declaration included.
  EXPECT_EQ(ReadAll(conf_), plain);

  auto dec2 = Run({"-config", dir_, "-dec"});
  EXPECT_EQ(dec2->Wait(), 0);
  EXPECT_NE(dec2->Output().find("fail to decrypt config file, plain text file?"),
            std::string::npos);
}

TEST_F(ProgramTest, ConfigurationFailuresEndTheProgram) {
  StartKeyManager();
  // WriteConf hasn't been called yet, so there is no file. The Key Manager is still needed, as the
  // DEK is fetched before the configuration is read.
  auto missing = Run({"-config", dir_});
  EXPECT_EQ(missing->Wait(), 0);
  EXPECT_NE(missing->Output().find("fail to read file, open " + conf_), std::string::npos)
      << missing->Output();

  WriteConf("<server port=\"http\" push_port=\"2\"/>");
  auto bad = Run({"-config", dir_});
  EXPECT_EQ(bad->Wait(), 0);
  EXPECT_NE(bad->Output().find("The " + conf_ +
                               " has somethine wrong. strconv.ParseInt: parsing \"http\": "
                               "invalid syntax"),
            std::string::npos)
      << bad->Output();
}

TEST_F(ProgramTest, RunsAtInfoForAnUnknownLevelAndServes) {
  StartKeyManager();
  const int httpPort = FreePort(), pushPort = FreePort();
  testsupport::NoteSecret("dev-token", "access-token");
  WriteConf(fmt::format("<server local_address=\"127.0.0.1\" port=\"{}\" push_port=\"{}\" "
                        "access_token=\"dev-token\"/>",
                        httpPort, pushPort));
  // "debug" isn't one of the level names, and the checks below expect it to act as info.
  auto p = Run({"-config", dir_, "-level", "debug"});
  // The program binds its HTTP port before it starts the push listener, so waiting for this one
  // line covers both ports.
  ASSERT_TRUE(p->WaitOutput("The notifier started, port=" + std::to_string(pushPort)))
      << p->Output();
  EXPECT_NE(p->Output().find("logLevel=info (14) path=" + dir_ + "/logs keepDays=3\n"),
            std::string::npos)
      << p->Output();
  EXPECT_EQ(p->Output().find("TRAC:"), std::string::npos) << "trace lines are off at info";

  httplib::Client http("127.0.0.1", httpPort);
  auto auth = http.Get("/auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(nlohmann::json::parse(auth->body)["token"], "dev-token");
  EXPECT_NE(auth->get_header_value("Set-Cookie").find("SameSite=Lax"), std::string::npos);

  PushClient alice(pushPort);
  ASSERT_TRUE(alice.Hello("acme:alice"));
  // The text has 18 bytes, and 18 + 5 = 23. The registry sends this frame and adds the user under
  // one lock, so the push below can't run before alice is registered.
  EXPECT_EQ(alice.ReadFrame(), "0023:002:true: auth ignored");
  auto push = http.Get("/push?domain=acme&userId=alice&message=hello");
  ASSERT_TRUE(push);
  EXPECT_EQ(nlohmann::json::parse(push->body)["result"], true);
  EXPECT_EQ(alice.ReadFrame(), "0010:001:hello");

  // SIGTERM ends the notifier as before, once its waiting lines are written:
  // they went to today's log file below the configured folder.
  ASSERT_GT(p->pid(), 0);
  ::kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->Wait(), 128 + SIGTERM);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The folder is named by year
  // and month, the file by the day.
  std::string day = fmt::format("{}/logs/{:04d}{:02d}/{:02d}.log", dir_, tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday);
  EXPECT_NE(ReadAll(day).find("Push message(hello) has been sent to 'alice@acme'"),
            std::string::npos);
}

TEST_F(ProgramTest, BusyPushPortEndsWithStatus1) {
  StartKeyManager();
  // The zeroed address asks for any free port on all interfaces. The socket stays open and
  // listening until the test ends, so the notifier can't bind the same port.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const int pushPort = ntohs(a.sin_port);
  WriteConf(fmt::format("<server port=\"{}\" push_port=\"{}\"/>", FreePort(), pushPort));
  auto p = Run({"-config", dir_});
  // Unlike configuration failures, which end with 0, a push port that can't be bound gives status
  // 1.
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Output().find("CRIT:"), std::string::npos);
  EXPECT_NE(p->Output().find(fmt::format("Can't listening a port {} . Maybe the other instance "
                                         "of the notifier running now? This notifier be "
                                         "shutdowned now.\n",
                                         pushPort)),
            std::string::npos)
      << p->Output();
  ::close(busy);
}

}  // namespace
}  // namespace notify
