// One soak client: its own connection, login and device, and a random
// stream of file operations in its own folder, each checked against what
// the client knows it wrote. Figures go to a Tally the reporter drains.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/soak/content.h"
#include "client/files.h"
#include "client/login.h"
#include "lumet/status.h"

namespace soak {

// M101 three ways: rename to a new name in the same folder, move to a new
// name in the other folder, replace another file of the client. A relogin
// ends the session (L902, L102) and the connection, and logs in anew.
enum Op { kCreate, kWrite, kRead, kList, kRename, kMove, kReplace, kDelete, kRelogin, kOps };
inline constexpr const char* kOpNames[kOps] = {"create", "write",   "read",   "list",   "rename",
                                               "move",   "replace", "delete", "relogin"};

// What the clients of a run share: bounds, the operation mix, the first
// error texts.
struct Workload {
  int maxFiles = 16;                 // per client
  int64_t maxSize = 2 << 20;         // bytes per file
  // Per 1001 operations. A relogin costs the database about ten statements
  // where a file operation costs none: at one in 1001, a thousand clients
  // log in anew about once a second between them.
  int weights[kOps] = {200, 200, 300, 100, 40, 40, 20, 100, 1};
  std::string folder = "bench_soak";  // in each device folder

  // Keeps the first few problem texts (errors and mismatches) for the
  // report; thread-safe.
  void Note(const std::string& text);
  std::vector<std::string> FirstNotes() const;
  static constexpr size_t kKeptNotes = 10;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// A client's figures since the reporter last took them.
struct Tally {
  struct Sample {
    uint8_t op;
    uint32_t us;
  };
  std::vector<Sample> samples;
  int64_t errors = 0;
  int64_t mismatched = 0;  // bytes
  int64_t written = 0, read = 0;
};

struct Identity {
  orvo::client::Options conn;  // host, port, local address
  orvo::client::LoginOptions login;
};

class Client {
 public:
  Client(int number, Identity id, uint64_t seed, Workload& work);

  // Connects, logs in and makes an empty folder; false (the error noted
  // and counted) when that fails.
  bool Start();
  // Runs operations until the deadline.
  void Run(std::chrono::steady_clock::time_point deadline);
  // Removes the folder, ends the session and logs out.
  void Finish();
  // The figures gathered since the last call.
  Tally Take();

 private:
  struct File {
    int dir = 0;
    FileContent content;
  };
  using Files = std::map<std::string, File>;  // by name, for a repeatable choice

  lumet::Status Do(Op op);
  lumet::Status Create();
  lumet::Status Write();
  lumet::Status Read();
  lumet::Status List();
  lumet::Status Move(Op how);
  lumet::Status Relogin();
  lumet::Status Logout();
  lumet::Status Delete();

  lumet::Status Connect();
  lumet::Status FreshFolder();
  // After a failure: a new connection if the old one broke, and an empty
  // folder so that what the server holds is known again.
  void Recover(const lumet::Status& why);
  void Fail(Op op, const std::string& text);

  // Writes len bytes of seed's stream at offset through the open handle.
  lumet::Status WriteBytes(int64_t handle, int64_t offset, int64_t len, uint64_t seed);
  std::string Path(int dir, const std::string& name) const;
  Files::iterator PickFile();
  int64_t PickSize();
  int64_t Uniform(int64_t lo, int64_t hi);  // inclusive

  const int number_;
  const Identity id_;
  Workload& work_;
  std::mt19937_64 rng_;
  std::unique_ptr<orvo::client::Client> conn_;
  std::unique_ptr<orvo::client::Files> files_;
  Files model_;
  int64_t nextName_ = 0;

  std::mutex mu_;  // guards tally_
  Tally tally_;
};

}  // namespace soak
