// Test fixture for the enumeration, information, delete and move
// transactions: a server on a test database with a listener, a remote
// client (127.0.0.2) logged in and registered, its device folder in a scratch
// store, application rules for one process of each mode, and helpers to
// make files and to call the transactions.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/login.h"
#include "lumet/file.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "revision/revision.h"

namespace orvo::testing {

namespace fs = std::filesystem;

// SetUp stores this value in the rules and D101 and M101 send it, so one constant keeps both sides
// equal.
inline const std::string kAppHash = std::string(64, 'c');

// A missing or unreadable file also reads as "", so pair an empty result with Exists where the
// difference matters.
inline std::string ReadAll(const std::filesystem::path& p) {
  return lumet::ReadWholeFile(p.string()).value_or("");
}

// Missing parent folders are made first, and content already in the file is replaced, not appended
// to.
inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Records the files offered for a revision copy, each as "path=content" with
// its content at that moment (empty when missing).
class RecordingStore : public revision::Store {
 public:
  // The file is read during the call, so the recorded text shows what it held when the server
  // offered it, even if it is deleted or changed right after. No copy is written anywhere.
  void makeRevisionFile(const revision::Roots& roots, const std::string& path,
                        const crypto::CryptoFile*) override {
    offered.push_back(path + "=" + ReadAll(path));
    revisionRoot = roots.revision_path;
  }
  std::vector<std::string> offered;
  std::string revisionRoot;
};

// Tests inherit this fixture; one with its own SetUp must call MetaTest::SetUp first, since the
// folders and the session exist only after it.
class MetaTest : public ::testing::Test {
 protected:
  static constexpr const char* kMac = "aa-bb-cc-00-00-01";
  static constexpr const char* kOtherMac = "aa-bb-cc-00-00-02";

  void SetUp() override {
    ASSERT_TRUE(f.ok());
    // Process id and counter together keep scratch folders apart, both between test processes
    // running at once and between tests of one process.
    static std::atomic<int> seq{0};
    root = fs::temp_directory_path() /
           ("orvo_meta_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    fs::remove_all(root);
    store = root / "store";
    dev = store / (std::string("127.0.0.2_") + kMac);
    otherDev = store / (std::string("127.0.0.2_") + kOtherMac);
    // A sibling of the store, so "../../outside" seen from the device folder leads here.
    outside = root / "outside";
    for (const auto& d : {dev, otherDev, outside}) fs::create_directories(d);
    f.server.cfg.server.service_path = store.string();
    f.server.cfg.server.revision_path = (root / "rev").string();

    int64_t user = AddUser(f.db->db(), "erin", "pw");
    device = AddDevice(f.db->db(), "127.0.0.2", kMac);
    AllowDevice(f.db->db(), user, device);
    // Gives the processes rwapp, rwvapp and aoapp; passing one of these names to D101 or M101
    // selects the mode under test.
    for (const char* mode : {"rw", "rwv", "ao"})
      AddRule(f.db->db(), device, std::string(mode) + "app", kAppHash, "", mode);

    // The paths, user, device and rules are in place before the listener and the login that depend
    // on them.
    listener = std::make_unique<TestListener>(f.server);
    c = listener->Connect(true);
    ASSERT_TRUE(c);
    client::LoginOptions o;
    o.user = "erin";
    o.password = "pw";
    o.mac = kMac;
    auto s = client::LoginAndRegister(*c, o);
    ASSERT_TRUE(s.ok()) << s.message();
    sid = *s;
    // SetStore hands back the store it replaces, which TearDown needs to put back.
    previousStore = revision::SetStore(&revisions);
  }

  // The global store pointer is restored first because revisions dies with the fixture. The client
  // goes before its listener, and the folder is removed once both are gone.
  void TearDown() override {
    revision::SetStore(previousStore);
    c.reset();
    listener.reset();
    fs::remove_all(root);
  }

  // The server path of a client path in this device's folder.
  std::string SP(const std::string& clientPath) const { return (dev / clientPath).string(); }

  static void Write(const fs::path& p, const std::string& content) { WriteFile(p, content); }
  static std::string Read(const fs::path& p) { return ReadAll(p); }
  // Uses lstat, so a symbolic link counts as existing even when its target does not.
  static bool Exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  // Only a failed exchange fails the test here; a refusal by the server is still a reply, to be
  // checked through Result or ResultText. After a failure the caller gets a reply built on an
  // empty packet, so the test runs on.
  client::Reply Call(const std::string& code, const client::Request& req) {
    auto r = c->Call(code, req);
    EXPECT_TRUE(r.ok()) << code << ": " << r.message();
    return r.ok() ? std::move(r.value()) : client::Reply(packet{});
  }

  // Fields are positional, so the order of the calls below is the message layout. An empty session
  // stands for sid, which means this helper cannot send an empty one.
  client::Reply D101(const std::string& path, const std::string& process, bool silent = false,
                     const std::string& letter = "", std::string session = "") {
    return Call("D101", client::Request()
                            .Text(path)
                            .Text(session.empty() ? sid : session)
                            .Bool(false)
                            .Bool(silent)
                            .Text("")
                            .Text("")
                            .Text("")
                            .Text("")
                            .Text(kAppHash)
                            .Text(process)
                            .Int64(0)
                            .Text(letter));
  }

  client::Reply M101(const std::string& from, const std::string& to, const std::string& process,
                     bool replace = false, bool silent = false) {
    return Call("M101", client::Request()
                            .Text(from)
                            .Text(to)
                            .Text(sid)
                            .Bool(replace)
                            .Bool(silent)
                            .Int64(0)
                            .Text(kAppHash)
                            .Text(process)
                            .Text("")
                            .Text(""));
  }

  // Declared first and so destroyed last, because the listener is built on f.server.
  ServerFixture f;
  fs::path root, store, dev, otherDev, outside;
  int64_t device = 0;
  std::unique_ptr<TestListener> listener;
  std::unique_ptr<client::Client> c;
  std::string sid;
  RecordingStore revisions;
  revision::Store* previousStore = nullptr;
};

}  // namespace orvo::testing
