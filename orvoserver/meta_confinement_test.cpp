// Every path-taking transaction refuses client paths that leave the device
// folder, lexically or through symbolic links planted in the store, and
// client paths with control characters, before touching anything; a link
// swapped in while requests run leads nothing outside either.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <functional>
#include <set>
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
      {"S103",
       [=](auto& p) {
         return client::Request().Text(p).Int32(5).Int32(0).Int64(0).Text(hash).Text("rwapp");
       }},
      {"TRCT",
       [=](auto& p) { return client::Request().Text(p).Int64(5).Text(hash).Text("rwapp"); }},
      {"HL01",  // as the source
       [=](auto& p) { return client::Request().Text(p).Text("hl.txt").Text(hash).Text("rwapp"); }},
      {"HL01",  // as the target
       [=](auto& p) { return client::Request().Text("ok.txt").Text(p).Text(hash).Text("rwapp"); }},
      {"SL01",  // as the new link
       [=](auto& p) { return client::Request().Text("ok.txt").Text(p).Text(hash).Text("rwapp"); }},
  };
}

// Transactions that act on a final link itself and never through it; a path
// through a link still has to stay inside.
std::vector<Tr> LinkItselfTransactions() {
  return {{"RL01", [](auto& p) { return client::Request().Text(p).Text("").Text(""); }}};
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
  // Final links leading out: the transactions that act on a link itself
  // are shown elsewhere.
  const std::set<std::string> finalLinks = {"out", "secretlink", "sub/up"};
  for (const auto& p : paths) {
    for (const auto& t : trs) {
      auto r = Call(t.code, t.build(p));
      EXPECT_FALSE(r.Result()) << t.code << " " << p;
      EXPECT_EQ(r.ResultText(), "Invalid request") << t.code << " " << p;
    }
    auto onto = M101("ok.txt", p, "rwapp", true);
    EXPECT_EQ(onto.ResultText(), "Invalid request") << "M101 onto " << p;
    ExpectOutsideUntouched();
    if (finalLinks.count(p)) continue;
    for (const auto& t : LinkItselfTransactions())
      EXPECT_EQ(Call(t.code, t.build(p)).ResultText(), "Invalid request") << t.code << " " << p;
    auto d = D101(p, "rwapp");
    EXPECT_EQ(d.ResultText(), "Invalid request") << "D101 " << p;
    auto from = M101(p, "moved.txt", "rwapp", true);
    EXPECT_EQ(from.ResultText(), "Invalid request") << "M101 from " << p;
    ExpectOutsideUntouched();
  }
  EXPECT_FALSE(Exists(dev / "moved.txt"));
  EXPECT_FALSE(Exists(dev / "hl.txt"));
}

// A link that leads out is still an entry of the device folder: it can be
// read, renamed and removed as the link, and nothing it points at is touched.
TEST_F(ConfinementTest, ALinkLeadingOutIsHandledAsTheLinkItself) {
  auto r = Call("RL01", client::Request().Text("secretlink").Text("").Text(""));
  ASSERT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(r.Int32(), static_cast<int32_t>((outside / "secret.txt").string().size()));
  EXPECT_EQ(r.Text(), (outside / "secret.txt").string());
  EXPECT_TRUE(M101("secretlink", "renamed", "rwapp").Result());
  EXPECT_EQ(fs::read_symlink(dev / "renamed"), outside / "secret.txt");
  EXPECT_EQ(Call("G101", client::Request().Text("renamed").Text(sid)).ResultText(),
            "Invalid request");
  fs::create_directories(dev / "into");
  EXPECT_TRUE(M101("out", "into/out", "rwapp").Result());
  EXPECT_TRUE(fs::is_symlink(dev / "into/out"));
  for (const char* p : {"renamed", "into/out", "sub/up"}) {
    EXPECT_TRUE(D101(p, "rwvapp").Result()) << p;
    EXPECT_FALSE(Exists(dev / p)) << p;
  }
  // The revision copies offered are of the links, which lie inside.
  for (const auto& offered : revisions.offered)
    EXPECT_EQ(offered.rfind(dev.string() + "/", 0), 0u) << offered;
  ExpectOutsideUntouched();
}

// Links made through the protocol that point out of the device folder, by
// every kind of target text: every transaction that reaches a path through
// them (or follows them) is refused, and nothing outside is touched.
TEST_F(ConfinementTest, LinksMadeByTheClientLeadNowhereOutside) {
  const std::string otherName = otherDev.filename().string();
  const std::string hash = testing::kAppHash;
  const std::pair<std::string, std::string> links[] = {
      {outside.string(), "abs"},                      // an absolute directory
      {(outside / "secret.txt").string(), "sfile"},   // an absolute file
      {"../../outside", "up"},                        // relative, past the store
      {"../" + otherName, "theirs"},                  // another device
      {"up", "chain1"},                               // a chain of links ...
      {"../chain1", "d/chain2"},                      // ... one of them deeper
      {"d", "inner"},                                 // a link that stays inside ...
      {"../inner/../../../outside", "d/mixed"},       // ... then ".." past the folder
  };
  fs::create_directories(dev / "d");
  for (const auto& [target, link] : links) {
    auto r = Call("SL01", client::Request().Text(target).Text(link).Text(hash).Text("rwapp"));
    ASSERT_TRUE(r.Result()) << link << ": " << r.ResultText();
    ASSERT_EQ(fs::read_symlink(dev / link).string(), target);
  }
  // A link to a real system folder: only requests that change nothing.
  ASSERT_TRUE(Call("SL01", client::Request().Text("/etc").Text("etc").Text(hash).Text("rwapp"))
                  .Result());

  const std::string through[] = {"abs/secret.txt", "abs/new.txt",  "abs/new/deeper",
                                 "up/secret.txt",  "theirs/theirs.txt", "theirs/new.txt",
                                 "chain1/secret.txt", "d/chain2/secret.txt", "d/chain2/new",
                                 "d/mixed/secret.txt"};
  const std::string final[] = {"abs", "sfile", "up", "theirs", "chain1", "d/chain2", "d/mixed"};
  std::vector<Tr> all = PathTransactions(sid);
  for (const auto& t : LinkItselfTransactions()) all.push_back(t);
  auto refused = [&](const std::vector<Tr>& trs, const std::string& p) {
    for (const auto& t : trs)
      EXPECT_EQ(Call(t.code, t.build(p)).ResultText(), "Invalid request") << t.code << " " << p;
  };
  for (const auto& p : through) {
    refused(all, p);
    EXPECT_EQ(D101(p, "rwapp").ResultText(), "Invalid request") << "D101 " << p;
    EXPECT_EQ(D101(p, "rwvapp").ResultText(), "Invalid request") << "D101 " << p;
    EXPECT_EQ(M101(p, "moved.txt", "rwvapp", true).ResultText(), "Invalid request") << p;
    EXPECT_EQ(M101("ok.txt", p, "rwvapp", true).ResultText(), "Invalid request") << p;
    ExpectOutsideUntouched();
  }
  for (const auto& p : final) {
    refused(PathTransactions(sid), p);
    EXPECT_EQ(M101("ok.txt", p, "rwvapp", true).ResultText(), "Invalid request") << p;
    ExpectOutsideUntouched();
  }
  // Length changes and hard links in a revision folder copy nothing outside.
  for (const auto& p : {std::string("sfile"), std::string("abs/secret.txt")}) {
    for (const char* code : {"S103", "TRCT"}) {
      client::Request req = std::string(code) == "S103"
                                ? client::Request().Text(p).Int32(0).Int32(0).Int64(0)
                                : client::Request().Text(p).Int64(0);
      EXPECT_EQ(Call(code, req.Text(hash).Text("rwvapp")).ResultText(), "Invalid request");
    }
    EXPECT_EQ(Call("HL01", client::Request().Text(p).Text("hl.txt").Text(hash).Text("rwvapp"))
                  .ResultText(),
              "Invalid request");
  }
  EXPECT_TRUE(revisions.offered.empty());

  // Through the link to /etc, requests that would only read.
  for (const char* p : {"etc/passwd", "etc", "etc/hostname"}) {
    for (const char* code : {"G101", "MAC5", "F101", "RB01", "RL01", "ACCS", "I101", "G102"}) {
      for (const auto& t : all) {
        // RL01 of the link "etc" reads the link itself (below).
        if (std::string(t.code) != code || (t.code == std::string("RL01") && p == std::string("etc")))
          continue;
        EXPECT_EQ(Call(t.code, t.build(p)).ResultText(), "Invalid request") << code << " " << p;
      }
    }
  }

  // The client may still see and remove its own links.
  for (const auto& [target, link] : {std::pair<std::string, std::string>{"/etc", "etc"},
                                     {"../inner/../../../outside", "d/mixed"}}) {
    auto r = Call("RL01", client::Request().Text(link).Text("").Text(""));
    ASSERT_TRUE(r.Result()) << r.ResultText();
    EXPECT_EQ(r.Int32(), static_cast<int32_t>(target.size()));
    EXPECT_EQ(r.Text(), target);
  }
  for (const auto& [target, link] : links) EXPECT_TRUE(D101(link, "rwapp").Result()) << link;
  EXPECT_TRUE(D101("etc", "rwapp").Result());
  EXPECT_TRUE(fs::is_directory("/etc"));
  EXPECT_FALSE(Exists(dev / "moved.txt"));
  EXPECT_FALSE(Exists(dev / "hl.txt"));
  ExpectOutsideUntouched();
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
  // Links made through the protocol as well as planted ones.
  ASSERT_TRUE(Call("SL01", client::Request()
                               .Text("../../outside")
                               .Text("madeup")
                               .Text(testing::kAppHash)
                               .Text("rwapp"))
                  .Result());
  for (const char* partition : {"out/part", "other/part", "sub/up/outside/part", "../part",
                                "inlink/part", "madeup/part"}) {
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
  Write(dev / "d/f.txt", "inside");  // six bytes: TRCT below keeps them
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
    Call("TRCT", client::Request().Text("d/f.txt").Int64(6).Text(hash).Text("rwapp"));
    // A second name made now names the inside file or nothing.
    if (Call("HL01", client::Request().Text("d/f.txt").Text("linked.txt").Text(hash).Text("rwapp"))
            .Result()) {
      EXPECT_EQ(Read(dev / "linked.txt"), "inside");
      fs::remove(dev / "linked.txt");
    }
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
