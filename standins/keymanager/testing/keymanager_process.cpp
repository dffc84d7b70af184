/*
 * Starts the key manager as a child, learns its port from its log, and stops it. Start prepares
 * the state directory, the environment and the arguments before it forks, then polls the log until
 * the listening line is complete. The object it returns owns the child: pid_ is positive while
 * there is a process to stop, and Stop resets it once the child is reaped. Url, Dek and ClientEnv
 * depend on the port and options that Start stored.
 */
#include "standins/keymanager/testing/keymanager_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumet/file.h"
#include "testsupport/secrets.h"

namespace keymanager_testing {

using lumet::Result;
using lumet::Status;

namespace {

std::string ReadAll(const std::string& path) {
  return lumet::ReadWholeFile(path).value_or("");
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

std::vector<std::string> EnvironWith(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The "=" is part of the match, so setting ORVO_HWADDRS leaves a longer name such as
    // ORVO_HWADDRS_X alone.
    for (const auto& [k, v] : vars) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) env.emplace_back(entry);
  }
  // A name given twice takes its last value.
  for (size_t i = 0; i < vars.size(); ++i) {
    bool later = false;
    // With {A=1, B=2, A=3} the first A is skipped, and B=2 and A=3 are added.
    for (size_t j = i + 1; j < vars.size(); ++j) later = later || vars[j].first == vars[i].first;
    if (!later) env.push_back(vars[i].first + "=" + vars[i].second);
  }
  return env;
}

std::string KeyManagerProcess::BinaryPath() {
  if (const char* v = std::getenv("ORVO_KEYMANAGER_BIN"); v && *v) return v;
  return ORVO_KEYMANAGER_BIN;
}

Result<std::unique_ptr<KeyManagerProcess>> KeyManagerProcess::Start(Options options) {
  namespace fs = std::filesystem;
  std::unique_ptr<KeyManagerProcess> p(new KeyManagerProcess());
  std::error_code ec;
  fs::create_directories(options.stateDir, ec);
  if (ec) return Status::Errorf("create {}: {}", options.stateDir, ec.message());
  if (!options.dek.empty()) {
    std::string path = options.stateDir + "/dek";
    // The mode given to open counts only for a new file and is cut by the umask, so fchmod sets
    // 0600 in both cases.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Status::Errorf("create {}: {}", path, std::strerror(errno));
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, options.dek.data(), options.dek.size()) ==
              static_cast<ssize_t>(options.dek.size());
    ::close(fd);
    if (!ok) return Status::Errorf("write {}", path);
  }
  p->logPath_ = options.stateDir + "/keymanager.log";
  std::string bin = BinaryPath();
  std::string port = std::to_string(options.port);
  std::string hw = Join(options.hwaddrs);
  std::vector<std::string> env = EnvironWith({{"ORVO_HWADDRS", hw}});
  std::vector<char*> envp;
  // envp points into the strings of env, which must not change or go away before the fork.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {bin.c_str(), "-port", port.c_str(), "-state", options.stateDir.c_str(),
                        nullptr};
  int logFd = ::open(p->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return Status::Errorf("create {}: {}", p->logPath_, std::strerror(errno));

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return Status::Errorf("fork: {}", std::strerror(errno));
  }
  // dup2 gives descriptors 1 and 2 without the close-on-exec flag, so the log survives execve. If
  // execve fails, _exit leaves without running the parent's exit handlers or flushing its copied
  // buffers.
  if (pid == 0) {
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(bin.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  // From here on, an early return destroys p, whose destructor stops the child.
  p->pid_ = pid;
  // argv points into options.stateDir, so options is moved only after the fork.
  p->options_ = std::move(options);

  // Wait for the listening line; the child is polled so a failed start is
  // reported with its output instead of waiting out the limit.
  const std::string kListening = "listening on 127.0.0.1:";
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    std::string out = ReadAll(p->logPath_);
    // The newline must be there too, or a partly written line could give a cut-off port number.
    if (size_t at = out.find(kListening); at != std::string::npos &&
                                           out.find('\n', at) != std::string::npos) {
      p->port_ = std::atoi(out.c_str() + at + kListening.size());
      // The key it hands out, given or made at its first start.
      if (auto dek = p->Dek(); dek.ok()) testsupport::NoteSecret(*dek, "dek");
      return p;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so the destructor must not signal this pid, which the system
      // may reuse.
      p->pid_ = -1;
      return Status::Errorf("orvo-keymanager exited ({}): {}", status, out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Status::Errorf("orvo-keymanager did not start: {}", ReadAll(p->logPath_));
}

KeyManagerProcess::~KeyManagerProcess() { (void)Stop(); }

Status KeyManagerProcess::Stop() {
  // Makes a second Stop, or the destructor after Stop, do nothing.
  if (pid_ <= 0) return Status::OK();
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Only a normal exit with code 0 counts; death by a signal is reported as an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::OK();
  return Status::Errorf("orvo-keymanager ended with status {}", status);
}

std::string KeyManagerProcess::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/km/rest/dek";
}

Result<crypto::Bytes> KeyManagerProcess::Dek() const {
  std::string path = options_.stateDir + "/dek";
  if (::access(path.c_str(), R_OK) != 0) return Status::Errorf("no state file {}", path);
  return ReadAll(path);
}

std::vector<std::pair<std::string, std::string>> KeyManagerProcess::ClientEnv() const {
  return {{"ORVO_KEY_MANAGER_URL", Url()}, {"ORVO_HWADDRS", Join(options_.hwaddrs)}};
}

std::string KeyManagerProcess::Output() const { return ReadAll(logPath_); }

}  // namespace keymanager_testing
