// Every path-taking transaction refuses client paths that leave the device
// folder, lexically or through symbolic links planted in the store, and
// client paths with control characters, before touching anything; a link
// swapped in while requests run leads nothing outside either.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <functional>
#include <thread>

#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class ConfinementTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    Write(outside / "secret.txt", "secret");
    fs::permissions(outside / "secret.txt", fs::perms(0600));
    timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (outside / "secret.txt").c_str(), ts, 0), 0);
    Write(otherDev / "theirs.txt", "theirs");
    Write(dev / "ok.txt", "mine");
    fs::create_directory_symlink(outside, dev / "out");
    fs::create_directory_symlink("../" + otherDev.filename().string(), dev / "other");
    fs::create_symlink(outside / "secret.txt", dev / "secretlink");
    fs::create_directories(dev / "sub");
    fs::create_symlink("../../..", dev / "sub/up");
  }

  // The outside world as it was made in SetUp.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Read(outside / "secret.txt"), "secret");
    struct stat st {};
    ASSERT_EQ(::stat((outside / "secret.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_LT(::getxattr((outside / "secret.txt").c_str(), "user.win.attr", nullptr, 0), 0);
    EXPECT_EQ(Read(otherDev / "theirs.txt"), "theirs");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    std::vector<std::string> theirs;
    for (const auto& e : fs::directory_iterator(otherDev)) theirs.push_back(e.path().filename());
    EXPECT_EQ(theirs, std::vector<std::string>{"theirs.txt"});
    EXPECT_EQ(Read(dev / "ok.txt"), "mine");
  }
};

using Build = std::function<client::Request(const std::string&)>;
struct Tr {
  const char* code;
  Build build;
};

// Every transaction that takes one client path, with requests that would
// change what the path names if they reached it.
std::vector<Tr> PathTransactions(const std::string& sid) {
  auto times = [](client::Request r) {
    for (int k = 0; k < 18; ++k) r.Int(static_cast<int16_t>(k % 6 == 0 ? 2001 : 1));
    return r;
  };
  const std::string& hash = testing::kAppHash;
  return {
      {"O101",
       [=](auto& p) {
         return client::Request().Text(p).Bool(false).Bool(false).Bool(false).Text(sid).Bool(
             false).Int64(0).Text("").Int32(1).Text(hash).Text("rwapp");
       }},
      {"C102",
       [=](auto& p) {
         return client::Request().Text(p).Bool(false).Bool(false).Bool(false).Text(sid).Bool(
             false).Text(hash).Text("rwapp").Int64(0);
       }},
      {"C101",
       [=](auto& p) {
         return client::Request().Text(p).Text(sid).Int64(0).Text(hash).Text("rwapp");
       }},
      {"RB01",
       [=](auto& p) {
         return client::Request().Text(p).Text(sid).Int32(0).Int32(0).Int32(100).Text(hash).Text(
             "rwapp");
       }},
      {"F101", [=](auto& p) { return client::Request().Text(p).Text("*").Text(sid); }},
      {"G101", [=](auto& p) { return client::Request().Text(p).Text(sid); }},
      {"MAC5", [](auto& p) { return client::Request().Text(p); }},
      {"G103", [](auto& p) { return client::Request().Text(p).Bool(true).Bool(false).Int32(5); }},
      {"S102", [=](auto& p) { return times(client::Request().Text(p)); }},
      {"UTIM",
       [](auto& p) { return client::Request().Text(p).Int32(5).Int32(0).Int32(5).Int32(0); }},
      {"CHMD", [](auto& p) { return client::Request().Text(p).Int32(0777); }},
      {"CHOW", [](auto& p) { return client::Request().Text(p).Int32(4321).Int32(4321); }},
      {"ACCS", [](auto& p) { return client::Request().Text(p).Int(0); }},
      {"I101", [](auto& p) { return client::Request().Text(p); }},
      {"G102", [](auto& p) { return client::Request().Text(p); }},
  };
}

TEST_F(ConfinementTest, EveryPathIsRefusedOutsideTheDeviceFolder) {
  const std::string otherName = otherDev.filename().string();
  const std::vector<Tr> trs = PathTransactions(sid);
  const std::string paths[] = {"../x",
                               "a/../../x",
                               "../" + otherName + "/theirs.txt",
                               "out",
                               "out/secret.txt",
                               "other/theirs.txt",
                               "secretlink",
                               "sub/up/outside/secret.txt",
                               "sub/up",
                               "out/new/deeper",
                               "other/new.txt"};
  for (const auto& p : paths) {
    for (const auto& t : trs) {
      auto r = Call(t.code, t.build(p));
      EXPECT_FALSE(r.Result()) << t.code << " " << p;
      EXPECT_EQ(r.ResultText(), "Invalid request") << t.code << " " << p;
    }
    auto d = D101(p, "rwapp");
    EXPECT_EQ(d.ResultText(), "Invalid request") << "D101 " << p;
    auto from = M101(p, "moved.txt", "rwapp", true);
    EXPECT_EQ(from.ResultText(), "Invalid request") << "M101 from " << p;
    auto onto = M101("ok.txt", p, "rwapp", true);
    EXPECT_EQ(onto.ResultText(), "Invalid request") << "M101 onto " << p;
    ExpectOutsideUntouched();
  }
  EXPECT_FALSE(Exists(dev / "moved.txt"));
}

TEST_F(ConfinementTest, AbsoluteClientPathsStayBelowTheDeviceFolder) {
  // The client's absolute path names a real file outside; joined below the
  // device folder it names a file of the device instead.
  const std::string abs = (outside / "secret.txt").string();
  Write(dev / abs.substr(1), "device copy");
  auto r = Call("MAC5", client::Request().Text(abs));
  ASSERT_TRUE(r.Result()) << r.ResultText();
  for (int k = 0; k < 3; ++k) r.Int32();
  EXPECT_EQ(r.Int32(), 11);  // "device copy", not "secret"
  EXPECT_TRUE(D101(abs, "rwapp").Result());
  EXPECT_FALSE(Exists(dev / abs.substr(1)));
  ExpectOutsideUntouched();

  // Links that stay inside the device folder are fine.
  fs::create_symlink("ok.txt", dev / "inlink");
  r = Call("G101", client::Request().Text("inlink").Text(sid));
  EXPECT_TRUE(r.Result()) << r.ResultText();
}

TEST_F(ConfinementTest, DirectoryMergeNeverFollowsALinkOut) {
  // Both paths are inside; a link inside the target directory leads out.
  Write(dev / "src/out/planted.txt", "a file for outside");
  Write(dev / "src/keep.txt", "k");
  Write(dev / "src/secretlink", "replaces the link");
  fs::create_directories(dev / "dst");
  fs::create_directory_symlink(outside, dev / "dst/out");
  fs::create_symlink(outside / "secret.txt", dev / "dst/secretlink");
  auto r = M101("src", "dst", "rwapp", true);
  EXPECT_EQ(r.ResultText(),
            "Can't moving the file from '" + SP("src") + "' to '" + SP("dst") + "'");
  ExpectOutsideUntouched();

  // A file moved onto a link to a directory outside is not placed in it.
  Write(dev / "one.txt", "1");
  r = M101("one.txt", "out", "rwapp", true);
  EXPECT_EQ(r.ResultText(), "Invalid request");
  fs::create_directories(dev / "d2");
  fs::create_directory_symlink(outside, dev / "d2/sub");
  r = M101("one.txt", "d2/sub", "rwapp", true);
  EXPECT_EQ(r.ResultText(), "Invalid request");
  ExpectOutsideUntouched();

  // Links that stay inside are still followed as the move always did.
  fs::create_directories(dev / "real");
  fs::create_directories(dev / "x");
  fs::create_directory_symlink("../real", dev / "x/inlink");
  r = M101("one.txt", "x/inlink", "rwapp", true);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(Read(dev / "real/one.txt"), "1");
}

TEST_F(ConfinementTest, PartitionsAreMadeInsideOnly) {
  fs::create_directories(dev / "docs");
  fs::create_directory_symlink("docs", dev / "inlink");
  for (const char* partition : {"out/part", "other/part", "sub/up/outside/part", "../part",
                                "inlink/part"}) {
    auto other = listener->Connect(true);
    ASSERT_TRUE(other);
    client::LoginOptions o;
    o.user = "erin";
    o.password = "pw";
    o.mac = kMac;
    o.partition = partition;
    auto s = client::LoginAndRegister(*other, o);
    ASSERT_TRUE(s.ok()) << partition << ": " << s.message();
  }
  ExpectOutsideUntouched();
  EXPECT_FALSE(Exists(root / "part"));
  EXPECT_FALSE(Exists(store / "part"));
  EXPECT_TRUE(fs::is_directory(dev / "docs/part"));
}

TEST_F(ConfinementTest, ControlCharactersAreRefused) {
  Write(dev / "report.docx", "real");
  Write(dev / "a/b.txt", "b");
  using namespace std::string_literals;
  const std::string paths[] = {"\0"s, "report.docx\0.tmp"s, "a\0/../.."s, "a/b.txt\x01",
                               "line\nbreak", "\x1f"};
  const std::vector<Tr> trs = PathTransactions(sid);
  for (const auto& p : paths) {
    for (const auto& t : trs) {
      auto r = Call(t.code, t.build(p));
      EXPECT_EQ(r.ResultText(), "Invalid request") << t.code << " " << ::testing::PrintToString(p);
    }
    for (const char* process : {"rwapp", "aoapp"}) {
      EXPECT_EQ(D101(p, process).ResultText(), "Invalid request") << ::testing::PrintToString(p);
      EXPECT_EQ(M101(p, "moved", process, true).ResultText(), "Invalid request");
      EXPECT_EQ(M101("a/b.txt", p, process, true).ResultText(), "Invalid request");
    }
  }
  EXPECT_EQ(Read(dev / "report.docx"), "real");
  EXPECT_EQ(Read(dev / "a/b.txt"), "b");
  EXPECT_FALSE(Exists(dev / "moved"));
  ExpectOutsideUntouched();
}

// One thread swaps a directory of the device for a link leading out and back
// while requests change an entry below it: whatever the timing, every
// request reaches the entry inside or nothing.
TEST_F(ConfinementTest, ASwappedDirectoryNeverLeadsOut) {
  Write(dev / "d/f.txt", "inside");
  Write(outside / "f.txt", "outside");
  fs::permissions(outside / "f.txt", fs::perms(0600));
  struct stat before {};
  ASSERT_EQ(::stat((outside / "f.txt").c_str(), &before), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string d = (dev / "d").string(), real = (dev / "d.real").string();
    while (!stop) {
      if (::rename(d.c_str(), real.c_str()) != 0) continue;
      (void)::symlink(outside.c_str(), d.c_str());
      std::this_thread::yield();
      (void)::unlink(d.c_str());
      (void)::rename(real.c_str(), d.c_str());
    }
  });
  const std::string hash = testing::kAppHash;
  for (int i = 0; i < 300; ++i) {
    Call("CHOW", client::Request().Text("d/f.txt").Int32(4321).Int32(4321));
    Call("CHMD", client::Request().Text("d/f.txt").Int32(0777));
    Call("O101", client::Request().Text("d/new.txt").Bool(false).Bool(false).Bool(false).Text(
                     sid).Bool(false).Int64(0).Text("").Int32(1).Text(hash).Text("rwapp"));
    Call("UTIM", client::Request().Text("d/f.txt").Int32(5).Int32(0).Int32(5).Int32(0));
  }
  stop = true;
  swapper.join();

  struct stat after {};
  ASSERT_EQ(::stat((outside / "f.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(Read(outside / "f.txt"), "outside");
  EXPECT_FALSE(Exists(outside / "new.txt"));
  fs::remove(outside / "f.txt");
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace orvo
