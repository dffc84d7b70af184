// Runs the real orvoserver program for end-to-end tests: a stand-in Key
// Manager, a fresh test database, a dbinfo file enciphered with the Key
// Manager's DEK, a configuration directory, and the daemon on a free port.
//
//   auto sp = ServerProcess::Create({.name = "startup_tls"});
//   (*sp)->WriteConfig(ServerProcess::DefaultConfig());
//   ASSERT_TRUE((*sp)->Launch().ok());
//   auto c = (*sp)->Connect();
//
// One object per test; it stops what it started when it goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "lumet/status.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "testsupport/test_database.h"

namespace orvo::testing {

class ServerProcess {
 public:
  struct Options {
    std::string name;            // unique per test: names the state folder
    bool startKeyManager = true;
    int keyManagerPort = 0;      // 0: any free port
    // The MariaDB server of the test database; null: the fixture's.
    const testsupport::ServerSettings* dbServer = nullptr;
  };
  static lumet::Result<std::unique_ptr<ServerProcess>> Create(Options options);
  ~ServerProcess();

  // A configuration for this test: {port}, {root} and {extra} in the text
  // are replaced by the chosen port, the state folder and extraServerAttrs.
  static std::string DefaultConfig(const std::string& extraServerAttrs = "",
                                   const std::string& extraElements = "");
  void WriteConfig(const std::string& xml);

  // Starts orvoserver with -config and -dbinfo (plus extra arguments) and,
  // when waitListening, waits until its port is open.
  lumet::Status Launch(std::vector<std::string> extraArgs = {}, bool waitListening = true);
  // Runs orvoserver to completion with exactly these arguments; returns its
  // output.
  lumet::Result<std::string> RunToEnd(const std::vector<std::string>& args, int seconds = 60);
  lumet::Status WaitFor(const std::string& text, int seconds = 30);
  lumet::Status Stop();
  // Ends the daemon with SIGKILL, as a crash would, and reaps it.
  lumet::Status Kill();
  // Whether the daemon process has ended (exit status in *status).
  bool Exited(int* status = nullptr);

  std::unique_ptr<client::Client> Connect(bool remote = false, bool tls = false,
                                          const std::string& caFile = "");

  int port() const { return port_; }
  // The daemon's process ID while it runs, else -1.
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }
  std::string configDir() const { return root_ + "/conf"; }
  std::string dbinfoPath() const { return root_ + "/dbinfo.cfg"; }
  std::string Output() const;
  testsupport::TestDatabase& database() { return *db_; }
  keymanager_testing::KeyManagerProcess* keyManager() { return km_.get(); }
  lumet::Status StartKeyManager(int port);
  // The DEK the Key Manager hands out.
  lumet::Result<std::string> Dek() const;

  static std::string BinaryPath();
  static int FreePort();

 private:
  ServerProcess() = default;
  std::vector<std::pair<std::string, std::string>> Env() const;
  lumet::Result<pid_t> Spawn(const std::vector<std::string>& args,
                             const std::string& outPath) const;

  Options options_;
  std::string root_;
  int port_ = 0;
  std::string dek_;
  std::unique_ptr<keymanager_testing::KeyManagerProcess> km_;
  std::unique_ptr<testsupport::TestDatabase> db_;
  pid_t pid_ = -1;
  std::string outPath_;
};

}  // namespace orvo::testing
