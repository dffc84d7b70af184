// Test fixture for the open, create, close, read and write transactions: a
// server on a test database with one registered remote client whose device
// has rules for an "rw", an "rwv" and an "ao" process (and none for a
// stranger), typed calls for each transaction, and a disk whose fill level
// the test sets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/login.h"
#include "disk_mon/diskmon.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"

namespace orvo::testing {

namespace fs = std::filesystem;

// The name and hash are sent with a request, but the kind is not: it is only used to set up the
// device's rule.
struct Proc {
  std::string name, hash;
  std::string kind;  // "rw", "rwv", "ao" or "none"
};

// The processes share one hash, so the server can tell them apart only by name.
inline const std::string kProcHash = std::string(64, 'c');
inline const Proc kRw{"editor", kProcHash, "rw"};
inline const Proc kRwv{"keeper", kProcHash, "rwv"};
inline const Proc kAo{"dropper", kProcHash, "ao"};
// SetUp adds no rule for this one, and its kind is never passed to AddRule.
inline const Proc kNone{"stranger", kProcHash, "none"};

// The fields after result and resultText that the tests look at.
struct Answer {
  // Fields that a call does not read keep these defaults, so a zero handle or count may also mean
  // that the call gave no reply.
  bool ok = false;
  std::string text;
  int64_t handle = 0;
  int16_t info = 0;
  std::string bytes;
  int32_t count = 0;
};

struct OpenArgs {
  bool readonly = false, existOnly = false, directory = false, silent = false;
};

// A file system whose figures the test sets.
struct FakeDisk {
  // Atomic, so that a test can change the figures while another thread measures.
  std::atomic<int64_t> total{1000};
  std::atomic<int64_t> usage{0};
  // The callback ignores the path and reads the figures anew at each call: with usage set to 900
  // it reports 100 bytes available. It holds a pointer to this object, so the disk must outlive
  // any measurement made through it.
  diskmon::Measure measure() {
    return [this](const std::string&) -> lumet::Result<diskmon::DiskUsage> {
      return diskmon::DiskUsage{total, total - usage, usage};
    };
  }
};

class FilesRW : public ::testing::Test {
 protected:
  static constexpr const char* kMac = "ee-00-00-00-00-01";

  void SetUp() override {
    ASSERT_TRUE(f.ok());
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root = rootBase /
           ("orvo_frw_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root);
    fs::create_directories(root / "T1");
    f.server.cfg.server.service_path = (root / "T1").string();
    f.server.cfg.box_orvo.mode = "secu";
    auto& db = f.db->db();
    user = AddUser(db, "erin", "erin-pw");
    device = AddDevice(db, "127.0.0.2", kMac);
    AllowDevice(db, user, device);
    // User, device and rules have to be in the database before the login below, which depends on
    // them.
    for (const Proc* p : {&kRw, &kRwv, &kAo}) AddRule(db, device, p->name, p->hash, "/", p->kind);
    listener = std::make_unique<TestListener>(f.server);
    c = Connect();
    auto s = client::LoginAndRegister(*c, Erin());
    ASSERT_TRUE(s.ok()) << s.message();
    sid = *s;
    testsupport::NoteSecret(c->securityKey(), "session-key");
    // SetUp itself makes only T1, so the check below also shows that the server made the device
    // folder, named by address and MAC.
    dev = root / "T1" / (std::string("127.0.0.2_") + kMac);
    ASSERT_TRUE(fs::is_directory(dev));
  }
  void TearDown() override {
    // The client goes before the listener it is connected to. The monitor must go before the
    // fixture does, since its event callback holds a pointer to the fixture.
    c.reset();
    listener.reset();
    f.server.diskMon.reset();
    fs::remove_all(root);
  }

  client::LoginOptions Erin() {
    client::LoginOptions o;
    o.user = "erin";
    o.password = "erin-pw";
    o.mac = kMac;
    return o;
  }
  std::unique_ptr<client::Client> Connect() { return listener->Connect(true); }

  // The server path of a client path of this device.
  std::string SP(const std::string& clientPath) {
    // The leading slash is cut because joining an absolute path with "/" would throw dev away:
    // "/docs/a" becomes dev/docs/a. The path must not be empty, since front() reads its first
    // character.
    return (dev / clientPath.substr(clientPath.front() == '/' ? 1 : 0)).string();
  }
  // Writes straight to disk, so the registry does not learn of the file and Created is not
  // affected. The parents are made first because a stream does not create folders.
  void Put(const std::string& clientPath, const std::string& bytes) {
    fs::create_directories(fs::path(SP(clientPath)).parent_path());
    std::ofstream(SP(clientPath), std::ios::binary) << bytes;
  }
  // A missing file also reads as an empty string, so a test that must tell the two apart has to
  // check existence as well.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A call that brings no reply fails the test here, whereas a refusal by the server only leaves
  // ok false for the test to judge. The result is taken by value, so callers still hold the reply
  // and can read further fields from it.
  Answer Done(lumet::Result<client::Reply> r) {
    EXPECT_TRUE(r.ok()) << r.message();
    Answer a;
    if (!r.ok()) return a;
    a.ok = r->Result();
    a.text = r->ResultText();
    return a;
  }

  Answer O101(const std::string& path, const Proc& p, OpenArgs o = {},
              client::Client* via = nullptr, std::string session = "") {
    auto r = (via ? via : c.get())
                 ->Call("O101", client::Request()
                                    .Text(path)
                                    .Bool(o.readonly)
                                    .Bool(o.existOnly)
                                    .Bool(o.directory)
                                    .Text(session.empty() ? sid : session)
                                    .Bool(o.silent)
                                    .Int64(0)
                                    .Text("")
                                    .Int32(77)
                                    .Text(p.hash)
                                    .Text(p.name));
    Answer a = Done(r);
    if (r.ok()) a.handle = r->Int64();
    return a;
  }
  Answer C102(const std::string& path, const Proc& p, bool existOnly = false,
              bool directory = false, std::string session = "") {
    auto r = c->Call("C102", client::Request()
                                 .Text(path)
                                 .Bool(false)
                                 .Bool(existOnly)
                                 .Bool(directory)
                                 .Text(session.empty() ? sid : session)
                                 .Bool(false)
                                 .Text(p.hash)
                                 .Text(p.name)
                                 .Int64(0));
    Answer a = Done(r);
    if (r.ok()) a.info = r->Int();
    return a;
  }
  Answer C101(const std::string& dir, const Proc& p, std::string session = "") {
    return Done(c->Call("C101", client::Request()
                                    .Text(dir)
                                    .Text(session.empty() ? sid : session)
                                    .Int64(0)
                                    .Text(p.hash)
                                    .Text(p.name)));
  }
  Answer C201(int64_t handle, std::string session = "") {
    return Done(c->Call("C201", client::Request()
                                    .Int64(handle)
                                    .Int32(0)
                                    .Int32(0)
                                    .Int32(0)
                                    .Int32(0)
                                    .Text(session.empty() ? sid : session)
                                    .Int(0)
                                    .Text("")));
  }
  static int32_t Low(int64_t pos) { return static_cast<int32_t>(static_cast<uint32_t>(pos)); }
  static int32_t High(int64_t pos) { return static_cast<int32_t>(pos >> 32); }
  Answer R101(int64_t handle, int64_t pos, int32_t count, client::Client* via = nullptr,
              std::string session = "") {
    auto r = (via ? via : c.get())
                 ->Call("R101", client::Request()
                                    .Int64(handle)
                                    .Text(session.empty() ? sid : session)
                                    .Int32(Low(pos))
                                    .Int32(High(pos))
                                    .Int32(count)
                                    .Text("")
                                    .Text(""));
    Answer a = Done(r);
    if (r.ok()) {
      a.bytes = r->Bytes();
      a.count = r->Int32();
    }
    return a;
  }
  Answer RB01(const std::string& path, const Proc& p, int64_t pos, int32_t count) {
    auto r = c->Call("RB01", client::Request()
                                 .Text(path)
                                 .Text(sid)
                                 .Int32(Low(pos))
                                 .Int32(High(pos))
                                 .Int32(count)
                                 .Text(p.hash)
                                 .Text(p.name));
    Answer a = Done(r);
    if (r.ok()) {
      a.bytes = r->Bytes();
      a.count = r->Int32();
    }
    return a;
  }
  Answer W101(int64_t handle, int64_t pos, const std::string& data, int32_t count = -1,
              std::string session = "", client::Client* via = nullptr) {
    auto r = (via ? via : c.get())
                 ->Call("W101", client::Request()
                                 .Int64(handle)
                                 .Text(session.empty() ? sid : session)
                                 .Int32(Low(pos))
                                 .Int32(High(pos))
                                 .Bytes(data)
                                 .Text("")
                                 .Text("")
                                 .Int32(count < 0 ? static_cast<int32_t>(data.size()) : count));
    Answer a = Done(r);
    if (r.ok()) a.count = r->Int32();
    return a;
  }

  // The registry's record of a handle of this client's session.
  fileHandleInfo Handle(int64_t h) {
    auto info = f.server.hq.hqGetFileHandle(sid, h);
    EXPECT_TRUE(info.has_value()) << h;
    // An unknown handle fails the test above, and the default record lets it run on without
    // reading an empty optional.
    return info.value_or(fileHandleInfo{});
  }
  bool Created(const std::string& clientPath) {
    // The registry is asked by server path, so the client path is mapped first.
    return f.server.hq.hqIsCreatedFile(sid, SP(clientPath));
  }

  // Puts a monitor over `disk` with the given thresholds in front of the
  // storage gate (no measuring task: the test measures).
  diskmon::Monitor& UseDisk(FakeDisk& disk, int maxRatio = 90, int restartRatio = 70) {
    auto mon = diskmon::NewDiskMon(&f.db->db(), f.server.cfg.server.service_path, maxRatio, 0,
                                   disk.measure());
    EXPECT_TRUE(mon.ok()) << mon.message();
    // The callback feeds the monitor's codes into the server's events, where EventCount can find
    // them. The returned reference holds only until diskMon is reset or UseDisk is called again.
    f.server.diskMon = std::make_shared<diskmon::Monitor>(
        f.db->db(),
        [this](const std::string& code) { f.server.events->raiseServerEvent(code, {}); }, maxRatio,
        restartRatio, std::move(mon.value()));
    return *f.server.diskMon;
  }
  std::string Prop(const std::string& name) {
    auto r = f.db->db().QueryCol("select value from global_props where name = ?", {name});
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  }
  int EventCount(const std::string& code) {
    auto codes = EventCodes(f.db->db());
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }

  // Declared first and so destroyed last, after the listener and the client that use its server.
  ServerFixture f;
  // Where the served root is made; a test may put it on a file system of
  // its own before SetUp.
  fs::path rootBase = fs::temp_directory_path();
  fs::path root, dev;
  int64_t user = 0, device = 0;
  std::unique_ptr<TestListener> listener;
  std::unique_ptr<client::Client> c;
  std::string sid;
};

}  // namespace orvo::testing
