/*
 * Sets up a server with one user, one device and rules for two programs, then runs orvofs as a
 * child process mounted on a directory under the server's root. Start must succeed before Mount,
 * since the paths, port and database all come from the server it creates. The child's pid is the
 * shared state: Mount sets it, Unmount and the destructor act on it, and -1 means there is no
 * child left to reap.
 */
#include "orvofs/mount_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "disk_mon/diskmon.h"
#include "orvoserver/testing/fixtures.h"
#include "util/run.h"

namespace orvo::fs::testing {

using lumet::Status;
namespace stdfs = std::filesystem;

namespace {

constexpr long kFuseMagic = 0x65735546;

// statfs also succeeds on the plain directory before the mount, so the file system type has to
// match as well.
bool Mounted(const std::string& dir) {
  struct statfs sf {};
  return ::statfs(dir.c_str(), &sf) == 0 && sf.f_type == kFuseMagic;
}

}  // namespace

bool HaveFuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

MountedServer::~MountedServer() {
  // After a clean Unmount pid_ is -1 and this is skipped. Otherwise -z detaches the mount even
  // while files in it are open, and the final wait has no time limit.
  if (pid_ > 0) {
    (void)util::Run({"fusermount3", "-uz", mountpoint_});
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Status MountedServer::Start(const Options& o) {
  auto sp = orvo::testing::ServerProcess::Create({.name = o.name});
  if (!sp.ok()) return sp.status();
  server_ = std::move(*sp);
  server_->WriteConfig(orvo::testing::ServerProcess::DefaultConfig());
  auto& db = server_->database().db();
  int64_t user = orvo::testing::AddUser(db, kUser, kPassword);
  int64_t device = orvo::testing::AddDevice(db, kFrom, kMac);
  orvo::testing::AllowDevice(db, user, device);
  orvo::testing::AddRule(db, device, kEditor, kHash, "", "rw");
  orvo::testing::AddRule(db, device, kReviser, kHash, "", "rwv");
  // Properties and rules go into the database before Launch, so the server starts with them in
  // place.
  for (const auto& [k, v] : o.props)
    if (auto st = diskmon::setGlobalProp(db, k, v); !st.ok()) return st;
  mountpoint_ = server_->root() + "/mnt";
  logPath_ = server_->root() + "/orvofs.log";
  stdfs::create_directories(mountpoint_);
  stdfs::create_directories(deviceFolder());
  return server_->Launch();
}

std::string MountedServer::deviceFolder() const {
  return server_->root() + "/T1/" + kFrom + "_" + kMac;
}

std::string MountedServer::revisionFolder() const {
  return server_->root() + "/REV/" + kFrom + "_" + kMac;
}

std::string MountedServer::MountLog() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status MountedServer::Mount(const std::string& process, int connections,
                            const std::vector<std::string>& flags) {
  const std::string pwFile = server_->root() + "/pw";
  std::ofstream(pwFile) << kPassword << "\n";
  ::chmod(pwFile.c_str(), 0600);
  std::vector<std::string> args = {ORVOFS_BIN, "-f", "-server",
                                   "127.0.0.1:" + std::to_string(server_->port()), "-from", kFrom,
                                   "-user", kUser, "-mac", kMac, "-process", process,
                                   "-process-hash", kHash, "-pw-file", pwFile, "-connections",
                                   std::to_string(connections)};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(mountpoint_);
  std::vector<char*> argv;
  // These pointers refer to the strings inside args, so args must not change from here until
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Append mode keeps the output of earlier mounts, so MountLog returns all of them. The copies
  // dup2 makes on 1 and 2 stay open across execv, while this descriptor closes.
  int out = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return Status::Errorf("create {}", logPath_);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return Status::Error("fork failed");
  pid_ = pid;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Mounted(mountpoint_)) {
    int status = 0;
    // A child that failed to exec also lands here, with exit code 127. Once reaped, its pid may be
    // reused, so it is cleared before the destructor could signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Status::Errorf("orvofs ended: {}", MountLog());
    }
    // On timeout pid_ stays set, which leaves the running child to the destructor.
    if (std::chrono::steady_clock::now() > limit) return Status::Errorf("no mount: {}", MountLog());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Status::OK();
}

Status MountedServer::Unmount() {
  if (pid_ <= 0) return Status::Error("not mounted");
  // Without -z a busy mount makes this fail, and pid_ is kept so Unmount can be tried again.
  auto r = util::Run({"fusermount3", "-u", mountpoint_});
  if (!r.ok()) return r.status();
  if (r->status != 0) return Status::Errorf("fusermount3 -u: {}", r->err);
  int status = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > limit) return Status::Error("orvofs did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // The message shows the raw wait status, so exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Status::Errorf("orvofs ended with status {}: {}", status, MountLog());
  return Status::OK();
}

}  // namespace orvo::fs::testing
