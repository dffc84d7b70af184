// Runs the stand-in Key Manager as a child process for tests.
//
// Start() writes the chosen DEK (or lets the stand-in generate one) into a
// fresh state directory, starts orvo-keymanager on a free loopback port with
// the given hardware addresses in ORVO_HWADDRS, and waits until it listens.
// The object stops the process (SIGTERM, then waits) when it goes. A client
// in the same process uses Url() and the same addresses
// (util::FixedHwAddrs(options.hwaddrs)); a client program gets ClientEnv().
// One object per test; not shared between threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/aes.h"
#include "lumet/status.h"

namespace keymanager_testing {

// The machine identity tests give both sides unless they choose another.
inline const std::vector<std::string> kTestHwAddrs = {"0a:00:27:00:00:01", "08:00:27:aa:bb:cc"};

struct Options {
  std::string stateDir = {};                     // created; must be unique per test
  std::vector<std::string> hwaddrs = kTestHwAddrs;  // empty: no interface at all
  crypto::Bytes dek = {};                        // empty: the stand-in generates one
  int port = 0;                                  // 0: any free port
};

// This process's environment with the given variables set (the last value of
// a name given twice wins), as "NAME=value" strings for execve; built before
// fork so the child only execs.
std::vector<std::string> EnvironWith(const std::vector<std::pair<std::string, std::string>>& vars);

class KeyManagerProcess {
 public:
  static lumet::Result<std::unique_ptr<KeyManagerProcess>> Start(Options options);
  ~KeyManagerProcess();
  KeyManagerProcess(const KeyManagerProcess&) = delete;
  KeyManagerProcess& operator=(const KeyManagerProcess&) = delete;

  int Port() const { return port_; }
  std::string Url() const;
  // The DEK the stand-in hands out, read back from its state file.
  lumet::Result<crypto::Bytes> Dek() const;
  // ORVO_KEY_MANAGER_URL and ORVO_HWADDRS for a client program.
  std::vector<std::pair<std::string, std::string>> ClientEnv() const;
  // Everything the stand-in printed so far.
  std::string Output() const;
  lumet::Status Stop();

  static std::string BinaryPath();

 private:
  KeyManagerProcess() = default;
  Options options_;
  std::string logPath_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace keymanager_testing
