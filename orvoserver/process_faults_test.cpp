// Faults around the real daemon: killed in the middle of writes, and its
// database going away and coming back while clients are logged in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/login.h"
#include "orvoserver/testing/fixtures.h"
#include "orvoserver/testing/server_process.h"
#include "testsupport/secrets.h"

namespace orvo {
namespace {

using testing::ServerProcess;
namespace fs = std::filesystem;

// The device row, the login and the folder name on disk must all carry this same address.
constexpr const char* kMac = "ee-00-00-00-00-42";
// The access rule and each O101 request pair this hash with kApp.
const std::string kHash(64, 'c');
constexpr const char* kApp = "editor";

// Makes repeatable bytes that differ by seed. With seed 1 they begin 7, 138, 18. The sequence
// repeats every 251 bytes, which divides neither 30000 nor 8192, so a block written at the wrong
// offset does not look like the right one.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A user allowed on a device at 127.0.0.2 with a read-write rule for kApp.
void AddAccount(ServerProcess& sp, const std::string& user, const std::string& password) {
  auto& db = sp.database().db();
  // The ids of the new user and device tie the later rows together, so these two inserts come
  // first.
  int64_t u = testing::AddUser(db, user, password);
  int64_t d = testing::AddDevice(db, "127.0.0.2", kMac);
  testing::AllowDevice(db, u, d);
  testing::AddRule(db, d, kApp, kHash, "/", "rw");
}

// Fills in the address that AddAccount registers, so a user and password given there are enough to
// log in.
client::LoginOptions As(const std::string& user, const std::string& password) {
  client::LoginOptions o;
  o.user = user;
  o.password = password;
  o.mac = kMac;
  return o;
}

// A logged-in remote client with typed file calls.
struct FileClient {
  std::unique_ptr<client::Client> c;
  std::string sid;

  // Connects, logs in and registers the device in one step. The session id is kept because the
  // file calls below send it with every request.
  static lumet::Result<FileClient> Open(ServerProcess& sp, const client::LoginOptions& o) {
    FileClient fc;
    fc.c = sp.Connect(true);
    if (!fc.c) return lumet::Status::Error("cannot connect");
    auto sid = client::LoginAndRegister(*fc.c, o);
    if (!sid.ok()) return sid.status();
    fc.sid = *sid;
    testsupport::NoteSecret(fc.c->securityKey(), "session-key");
    return fc;
  }
  // Returns the server's handle for the other calls. As in those, an error has one of two sources:
  // the exchange itself failed, or the server answered with a refusal, whose text becomes the
  // message.
  lumet::Result<int64_t> Open(const std::string& path, bool readonly) {
    auto r = c->Call("O101", client::Request()
                                 .Text(path)
                                 .Bool(readonly)
                                 .Bool(false)
                                 .Bool(false)
                                 .Text(sid)
                                 .Bool(false)
                                 .Int64(0)
                                 .Text("")
                                 .Int32(77)
                                 .Text(kHash)
                                 .Text(kApp));
    if (!r.ok()) return r.status();
    if (!r->Result()) return lumet::Status::Error(r->ResultText());
    return r->Int64();
  }
  // The position travels as 32 bits, which is ample here: the largest file of these tests has
  // 180001 bytes.
  lumet::Status Write(int64_t h, int64_t pos, const std::string& data) {
    auto r = c->Call("W101", client::Request()
                                 .Int64(h)
                                 .Text(sid)
                                 .Int32(static_cast<int32_t>(pos))
                                 .Int32(0)
                                 .Bytes(data)
                                 .Text("")
                                 .Text("")
                                 .Int32(static_cast<int32_t>(data.size())));
    if (!r.ok()) return r.status();
    return r->Result() ? lumet::Status::OK() : lumet::Status::Error(r->ResultText());
  }
  // May return fewer bytes than count at the end of the file, which ReadWhole uses as its stopping
  // sign.
  lumet::Result<std::string> Read(int64_t h, int64_t pos, int32_t count) {
    auto r = c->Call("R101", client::Request()
                                 .Int64(h)
                                 .Text(sid)
                                 .Int32(static_cast<int32_t>(pos))
                                 .Int32(0)
                                 .Int32(count)
                                 .Text("")
                                 .Text(""));
    if (!r.ok()) return r.status();
    if (!r->Result()) return lumet::Status::Error(r->ResultText());
    return r->Bytes();
  }
  lumet::Status Close(int64_t h) {
    auto r = c->Call("C201", client::Request()
                                 .Int64(h)
                                 .Int32(0)
                                 .Int32(0)
                                 .Int32(0)
                                 .Int32(0)
                                 .Text(sid)
                                 .Int(0)
                                 .Text(""));
    if (!r.ok()) return r.status();
    return r->Result() ? lumet::Status::OK() : lumet::Status::Error(r->ResultText());
  }
  // The whole file through the server, in reads of 64 KiB.
  lumet::Result<std::string> ReadWhole(const std::string& path) {
    auto h = Open(path, true);
    if (!h.ok()) return h.status();
    std::string all;
    for (;;) {
      auto part = Read(*h, static_cast<int64_t>(all.size()), 64 << 10);
      if (!part.ok()) return part.status();
      all += *part;
      // A short part marks the end. A file of exactly 65536 bytes therefore takes a second read,
      // which comes back empty.
      if (part->size() < (64u << 10)) break;
    }
    if (auto st = Close(*h); !st.ok()) return st;
    return all;
  }
};

// SIGKILL while eight clients write: after a restart every file opens and
// reads whole, and the files nobody was writing are byte for byte as before.
TEST(ProcessFaults, KilledDuringWritesLosesNothingElse) {
  auto sp = ServerProcess::Create({.name = "faults_kill"});
  ASSERT_TRUE(sp.ok()) << sp.message();
  AddAccount(**sp, "kim", "kim-pw");
  (*sp)->WriteConfig(ServerProcess::DefaultConfig());
  ASSERT_TRUE((*sp)->Launch().ok()) << (*sp)->Output();

  auto first = FileClient::Open(**sp, As("kim", "kim-pw"));
  ASSERT_TRUE(first.ok()) << first.message();
  // The last element follows the server's naming of device folders: client IP, "_" and MAC
  // address.
  fs::path dev = fs::path((*sp)->root()) / "T1" / (std::string("127.0.0.2_") + kMac);
  ASSERT_TRUE(fs::is_directory(dev));
  // These folders are made directly on disk, so the test needs no request for creating them.
  fs::create_directories(dev / "still");
  fs::create_directories(dev / "busy");
  std::map<std::string, std::string> still;
  for (int i = 0; i < 10; ++i) {
    std::string path = "/still/f" + std::to_string(i) + ".bin";
    // Sizes run from 1 to 180001 bytes, so the files take from one write to seven.
    std::string bytes = Pattern(static_cast<size_t>(i) * 20000 + 1, i);
    auto h = first->Open(path, false);
    ASSERT_TRUE(h.ok()) << path << ": " << h.message();
    for (size_t at = 0; at < bytes.size(); at += 30000)
      ASSERT_TRUE(first->Write(*h, static_cast<int64_t>(at), bytes.substr(at, 30000)).ok());
    // Every file is closed before the writers start, so none of them is in use when the daemon is
    // killed.
    ASSERT_TRUE(first->Close(*h).ok());
    still[path] = bytes;
  }

  constexpr int kWriters = 8;
  std::atomic<int> writes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      auto fc = FileClient::Open(**sp, As("kim", "kim-pw"));
      // A writer just ends on any failure, since the kill is expected to break its calls. A writer
      // that fails too early shows up as a low count further down.
      if (!fc.ok()) return;
      for (int n = 0; !stop; ++n) {
        // Each writer cycles through three names, so files are written over again and at most 24
        // exist.
        auto h = fc->Open("/busy/w" + std::to_string(w) + "_" + std::to_string(n % 3) + ".bin",
                          false);
        if (!h.ok()) return;
        for (int k = 0; k < 8 && !stop; ++k) {
          if (!fc->Write(*h, k * 8192, Pattern(8192, w + n + k)).ok()) return;
          // Counts only writes the server has confirmed.
          ++writes;
        }
        if (!fc->Close(*h).ok()) return;
      }
    });
  }
  // Waits up to 30 seconds (3000 times 10 ms) for 200 confirmed writes, so that the kill finds the
  // writers well under way.
  for (int i = 0; i < 3000 && writes < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(writes.load(), 200);
  ASSERT_TRUE((*sp)->Kill().ok());
  // Set only after the kill, so the writers are still sending when the daemon dies. The flag then
  // ends those that have not yet met a failed call.
  stop = true;
  // All writers must be gone before the restart, or a late one could change the files while they
  // are being compared.
  for (auto& t : writers) t.join();

  // The same object is launched again, with the root and database left by the killed daemon.
  ASSERT_TRUE((*sp)->Launch().ok()) << (*sp)->Output();
  auto after = FileClient::Open(**sp, As("kim", "kim-pw"));
  ASSERT_TRUE(after.ok()) << after.message();
  for (const auto& [path, bytes] : still) {
    // The leading "/" has to go, because joining an absolute path with fs::path's operator would
    // discard dev. Comparing the disk first separates lost data from a faulty read through the
    // server.
    EXPECT_EQ(Slurp(dev / path.substr(1)), bytes) << path;
    auto back = after->ReadWhole(path);
    ASSERT_TRUE(back.ok()) << path << ": " << back.message();
    EXPECT_TRUE(*back == bytes) << path;
  }
  int busy = 0;
  for (const auto& e : fs::directory_iterator(dev / "busy")) {
    std::string path = "/busy/" + e.path().filename().string();
    auto back = after->ReadWhole(path);
    ASSERT_TRUE(back.ok()) << path << ": " << back.message();
    // The content of a file caught in the middle of a write is not predictable, so only its length
    // is compared with the disk.
    EXPECT_EQ(back->size(), fs::file_size(e.path())) << path;
    ++busy;
  }
  // Without this the loop above would also pass on an empty folder.
  EXPECT_GT(busy, 0);
}

// The database stops and starts again under a logged-in client: requests
// that need it fail with a clear text meanwhile, and afterwards the same
// daemon serves them again without holding more connections than before.
TEST(ProcessFaults, DatabaseOutageWhileLoggedIn) {
  // The test stops this database server, so it starts one of its own. It is declared before the
  // daemon's object and thus destroyed after it.
  testsupport::PrivateServer dbServer(testsupport::BuildStateDir("faults-db"));
  ASSERT_TRUE(dbServer.Start().ok());
  auto settings = dbServer.Settings();
  ASSERT_TRUE(settings.ok()) << settings.message();
  // Only the address of the settings is handed over; they live until the test ends, longer than
  // sp.
  auto sp = ServerProcess::Create({.name = "faults_db", .dbServer = &*settings});
  ASSERT_TRUE(sp.ok()) << sp.message();
  AddAccount(**sp, "dana", "dana-pw");
  (*sp)->WriteConfig(ServerProcess::DefaultConfig());
  ASSERT_TRUE((*sp)->Launch().ok()) << (*sp)->Output();

  // This session stays open through the whole outage and is used again both during and after it.
  auto in = FileClient::Open(**sp, As("dana", "dana-pw"));
  ASSERT_TRUE(in.ok()) << in.message();
  fs::path dev = fs::path((*sp)->root()) / "T1" / (std::string("127.0.0.2_") + kMac);
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // read.
  std::ofstream(dev / "note.txt") << "kept";

  // Connections the daemon holds on the database, seen from the server.
  const std::string user = (*sp)->database().info().ID;
  auto held = [&]() -> int64_t {
    auto r = (*sp)->database().db().QueryCol(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE USER = ? AND DB = ?",
        {user, (*sp)->database().name()});
    // A failed query gives -1, which the lower bound at the end of the test turns into a failure.
    return r.ok() ? (*r)["n"].Int64() : -1;
  };

  ASSERT_TRUE(dbServer.Stop().ok());
  // A new login needs the accounts table: refused with a text.
  auto other = (*sp)->Connect(true);
  // Connecting must still work without the database; only the login after it may fail.
  ASSERT_TRUE(other);
  auto refused = client::LoginAndRegister(*other, As("dana", "dana-pw"));
  ASSERT_FALSE(refused.ok());
  // Said as it is: not a refused device, not a wrong password.
  EXPECT_NE(refused.message().find("fail to get user salt or password, "), std::string::npos)
      << refused.message();
  // The logged-in client's file requests do not need the database.
  auto during = in->ReadWhole("/note.txt");
  EXPECT_TRUE(during.ok()) << during.message();

  ASSERT_TRUE(dbServer.Start().ok());
  // The account is not added again, so these logins also show that the database kept its rows.
  // Each client is dropped at the end of its round, before the next one connects.
  for (int i = 0; i < 20; ++i) {
    auto c = (*sp)->Connect(true);
    ASSERT_TRUE(c);
    auto sid = client::LoginAndRegister(*c, As("dana", "dana-pw"));
    ASSERT_TRUE(sid.ok()) << "login " << i << " after the outage: " << sid.message();
  }
  // Uses the session from before the outage, without a new login.
  auto back = in->ReadWhole("/note.txt");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, "kept");
  int64_t n = held();
  EXPECT_GE(n, 1);
  // A daemon that kept one more connection for each login would hold at least twenty by now.
  EXPECT_LE(n, 8) << "connections held after twenty logins";
}

}  // namespace
}  // namespace orvo
