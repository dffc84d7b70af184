/*
 * Sets up a state folder, a test database and a key, then runs the daemon as a child process and
 * watches it through its output file and waitpid. Create must come first, then WriteConfig, then
 * Launch, since the daemon gets the configuration folder and the dbinfo file as arguments. Spawn
 * does the fork for both Launch, whose child is tracked in pid_, and RunToEnd, which waits for its
 * own child. A pid_ of -1 means there is no child left to signal or reap.
 */
#include "orvoserver/testing/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dbinfo/dbinfo.h"
#include "endec/key/dek.h"
#include "lumet/file.h"
#include "testsupport/ports.h"
#include "testsupport/secrets.h"
#include "util/hex.h"

namespace orvo::testing {

using lumet::Result;
using lumet::Status;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  // A file that cannot be read counts as empty, so polling callers simply try again.
  return lumet::ReadWholeFile(path).value_or("");
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, or the loop would never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string ServerProcess::BinaryPath() { return ORVOSERVER_BIN; }

int ServerProcess::FreePort() { return testsupport::FreePort(); }

Result<std::unique_ptr<ServerProcess>> ServerProcess::Create(Options options) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  // The process ID keeps test processes running side by side apart; a folder left under the same
  // name is removed below.
  p->root_ = testsupport::BuildStateDir(options.name + "_" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(p->root_, ec);
  fs::create_directories(p->root_ + "/conf", ec);
  // Chosen before the daemon exists, because WriteConfig has to put the number into the
  // configuration.
  p->port_ = FreePort();
  p->options_ = options;
  auto db = testsupport::TestDatabase::Create({.server = options.dbServer});
  if (!db.ok()) return db.status();
  p->db_ = std::move(db.value());
  // The DEK is chosen here so the dbinfo file can be written before any Key
  // Manager runs (a test may start it late).
  p->dek_ = "test-dek-" + std::to_string(::getpid()) + "-0123456789abcdef";
  testsupport::NoteSecret(p->dek_, "dek");
  // A copy is handed over, so dek_ keeps its value for StartKeyManager whatever happens to the
  // argument.
  std::string clear = p->dek_;
  endec::DEK dek = endec::DEK::FromClear(clear);
  dbinfo::DBInfo info{p->db_->info().ID, p->db_->info().PW, p->db_->info().DB,
                      p->db_->info().IP, p->db_->info().Port};
  if (auto st = dbinfo::EncryptWithDEK(p->dbinfoPath(), info, dek); !st.ok()) return st;
  if (options.startKeyManager) {
    if (auto st = p->StartKeyManager(options.keyManagerPort); !st.ok()) return st;
  }
  return p;
}

Status ServerProcess::StartKeyManager(int port) {
  keymanager_testing::Options o;
  o.stateDir = root_ + "/km";
  // The same key that enciphered the dbinfo file; with another one the daemon could not read its
  // database settings.
  o.dek = dek_;
  o.port = port;
  auto km = keymanager_testing::KeyManagerProcess::Start(o);
  if (!km.ok()) return km.status();
  km_ = std::move(km.value());
  return Status::OK();
}

Result<std::string> ServerProcess::Dek() const { return dek_; }

ServerProcess::~ServerProcess() {
  (void)Stop();
  // The Key Manager goes after the daemon that uses it, and db_ is destroyed later still, once
  // this body has ended.
  km_.reset();
}

std::string ServerProcess::DefaultConfig(const std::string& extraServerAttrs,
                                         const std::string& extraElements) {
  // The placeholders stay in the text until WriteConfig fills them in, so the extra attributes and
  // elements may use {port} and {root} too.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<grp_server>\n"
         "  <server port=\"{port}\" service_path=\"{root}/T1\" revision_path=\"{root}/REV\" " +
         extraServerAttrs +
         "/>\n"
         "  <log path=\"logs\" keep_days=\"0\"/>\n"
         "  <serverside_encryption temp_path=\"{root}/temp\"/>\n" +
         extraElements + "</grp_server>\n";
}

void ServerProcess::WriteConfig(const std::string& xml) {
  std::string text = xml;
  ReplaceAll(text, "{port}", std::to_string(port_));
  ReplaceAll(text, "{root}", root_);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // following Launch reads it.
  std::ofstream(configDir() + "/orvoserver.conf") << text;
}

std::vector<std::pair<std::string, std::string>> ServerProcess::Env() const {
  std::vector<std::pair<std::string, std::string>> env;
  if (km_) {
    env = km_->ClientEnv();
  } else {
    // Without a running Key Manager the daemon is pointed at the port from the options. Its
    // environment is fixed when it is spawned, so a test that starts the Key Manager later must
    // use that same port.
    int kmPort = options_.keyManagerPort;
    env.emplace_back("ORVO_KEY_MANAGER_URL",
                     "http://127.0.0.1:" + std::to_string(kmPort) + "/km/rest/dek");
    std::string hw;
    for (const auto& a : keymanager_testing::kTestHwAddrs) hw += (hw.empty() ? "" : ",") + a;
    env.emplace_back("ORVO_HWADDRS", hw);
  }
  return env;
}

// Starts the daemon with args; its standard output and error go to outPath.
// The environment is built before fork, so the child only calls execve.
Result<pid_t> ServerProcess::Spawn(const std::vector<std::string>& args,
                                   const std::string& outPath) const {
  // The close-on-exec flag drops this descriptor in the daemon, while the copies dup2 makes at 1
  // and 2 stay open.
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFd < 0) return Status::Errorf("create {}: {}", outPath, std::strerror(errno));
  std::string bin = BinaryPath();
  std::vector<std::string> argStore = {bin};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  auto overrides = Env();
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    // Inherited variables that are overridden are left out, so no name appears twice with two
    // values.
    for (auto& [k, v] : overrides) replaced = replaced || k == key;
    if (!replaced) envStore.emplace_back(kv);
  }
  for (auto& [k, v] : overrides) envStore.push_back(k + "=" + v);
  // These arrays point into the strings of argStore and envStore, which must not change or grow
  // from here on.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // Between fork and execve the child may make only async-signal-safe calls, since another thread
  // could have held a lock such as the allocator's. A failed execve shows up as exit status 127,
  // not as an error from Spawn.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  if (pid < 0) return Status::Errorf("fork: {}", std::strerror(errno));
  return pid;
}

Status ServerProcess::Launch(std::vector<std::string> extraArgs, bool waitListening) {
  std::vector<std::string> args = {"-config", configDir(), "-dbinfo", dbinfoPath()};
  // A secrets scan wants every trace line the daemon can write.
  if (testsupport::ScanningSecrets() &&
      std::find(extraArgs.begin(), extraArgs.end(), "-level") == extraArgs.end())
    args.insert(args.end(), {"-level", "TRACE"});
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Spawn truncates this file, so after a relaunch WaitFor cannot match text from the earlier run.
  // Stop or Kill the old daemon first, as pid_ remembers just one.
  outPath_ = root_ + "/stdout.txt";
  auto pid = Spawn(args, outPath_);
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  if (!waitListening) return Status::OK();
  // If this wait fails, pid_ stays set for a daemon still running, and the destructor ends it.
  return WaitFor("The OrvoServer listening");
}

// Leaves pid_ and outPath_ alone, so it can run while a launched daemon is up.
Result<std::string> ServerProcess::RunToEnd(const std::vector<std::string>& args, int seconds) {
  std::string out = root_ + "/run_" + std::to_string(rand()) + ".txt";
  auto spawned = Spawn(args, out);
  if (!spawned.ok()) return spawned.status();
  const pid_t pid = *spawned;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its ID once it has been reaped.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Status::Errorf("orvoserver did not end: {}", ReadAll(out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The exit status is not passed on; a caller judges the run by its output.
  return ReadAll(out);
}

std::string ServerProcess::Output() const { return outPath_.empty() ? "" : ReadAll(outPath_); }

bool ServerProcess::Exited(int* status) {
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // The process is reaped now and its ID may be reused, so it is forgotten to keep Stop and Kill
    // from signalling a stranger. Only the call that reaps fills in the status, in waitpid's raw
    // form for WIFEXITED and the like; a WaitFor that notices the end uses it up.
    pid_ = -1;
    if (status) *status = st;
    return true;
  }
  return false;
}

Status ServerProcess::WaitFor(const std::string& text, int seconds) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < limit) {
    if (Output().find(text) != std::string::npos) return Status::OK();
    if (Exited()) {
      // Looks once more, because the daemon may have written the text and ended between the first
      // look and the Exited call.
      if (Output().find(text) != std::string::npos) return Status::OK();
      return Status::Errorf("orvoserver ended before '{}': {}", text, Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Status::Errorf("no '{}' within {}s: {}", text, seconds, Output());
}

Status ServerProcess::Stop() {
  if (pid_ <= 0) return Status::OK();
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits without a time limit, repeating only when a signal interrupts the call; a daemon that
  // ignores SIGTERM would hold the test here.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return Status::OK();
}

Status ServerProcess::Kill() {
  if (pid_ <= 0) return Status::OK();
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return Status::OK();
}

std::unique_ptr<client::Client> ServerProcess::Connect(bool remote, bool tls,
                                                       const std::string& caFile) {
  client::Options o;
  o.port = port_;
  o.tls = tls;
  o.caFile = caFile;
  o.timeout = std::chrono::seconds(30);
  if (remote) o.bindAddress = "127.0.0.2";
  auto c = client::Client::Connect(o);
  // Failure gives null and drops the reason, so tests check the pointer.
  return c.ok() ? std::move(c.value()) : nullptr;
}

}  // namespace orvo::testing
