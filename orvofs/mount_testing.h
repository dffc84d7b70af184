// A real orvoserver (its own test database and Key Manager) with an orvofs
// mount of a user's device folder, for the mount tests and the benchmark.
//
//   MountedServer m;
//   ASSERT_TRUE(m.Start({.name = "t"}).ok());
//   ASSERT_TRUE(m.Mount().ok());        // m.mountpoint() is the device folder
//   ...
//   ASSERT_TRUE(m.Unmount().ok());      // fusermount3 -u; orvofs must end well
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumet/status.h"
#include "orvoserver/testing/server_process.h"

namespace orvo::fs::testing {

inline constexpr const char* kUser = "mia";
inline constexpr const char* kPassword = "mia's password";
inline constexpr const char* kMac = "f0-00-00-00-00-0a";
inline constexpr const char* kFrom = "127.0.0.2";  // a remote client: enciphered bodies
inline const std::string kHash(64, 'e');
inline constexpr const char* kEditor = "editor";      // a rule "rw" on every folder
inline constexpr const char* kStranger = "stranger";  // no rule
inline constexpr const char* kReviser = "reviser";    // a rule "rwv" on every folder

// Whether this machine can mount FUSE file systems.
bool HaveFuse();

class MountedServer {
 public:
  struct Options {
    std::string name;                         // unique per test
    std::map<std::string, std::string> props = {};  // global properties set before start
  };
  ~MountedServer();

  lumet::Status Start(const Options& o);
  // Mounts as the given program, with more orvofs flags; waits until the
  // mount answers.
  lumet::Status Mount(const std::string& process = kEditor, int connections = 4,
                      const std::vector<std::string>& flags = {});
  // fusermount3 -u, then waits for orvofs to end; an error unless it ended
  // with status 0.
  lumet::Status Unmount();

  orvo::testing::ServerProcess& server() { return *server_; }
  const std::string& mountpoint() const { return mountpoint_; }
  // The device folder on the server's disk, and its folder of revision
  // copies.
  std::string deviceFolder() const;
  std::string revisionFolder() const;
  std::string MountLog() const;

 private:
  std::unique_ptr<orvo::testing::ServerProcess> server_;
  std::string mountpoint_, logPath_;
  pid_t pid_ = -1;
};

}  // namespace orvo::fs::testing
