#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>

#include "client/files.h"
#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::LogEventually;
using testing::MetaTest;
namespace fs = std::filesystem;

class DeleteTest : public MetaTest {};

TEST_F(DeleteTest, RuleTable) {
  struct Case {
    const char* name;
    std::string process, path;
    bool silent = false;
    std::string letter;
    bool created = false;
    std::string text;  // "success" or the refusal (%s = the server path)
  };
  const std::string notAllowed =
      "Delete a file(directory) '%s' has been failed because of access not allow app";
  const std::string addOnly =
      "Delete a file(directory) '%s' has been failed because of ADD_ONLY folder";
  const std::string ransom = "Access denied '%s' by policy to prevent ransomware";
  const Case cases[] = {
      {"rw", "rwapp", "docs/a.txt", false, "", false, "success"},
      {"rwv", "rwvapp", "docs/a.txt", false, "", false, "success"},
      {"ao keeps content", "aoapp", "docs/report.docx", false, "", false, addOnly},
      {"ao removes a temporary file", "aoapp", "docs/~$report.docx", false, "", false, "success"},
      {"ao removes X.TMP", "aoapp", "docs/X.TMP", false, "", false, "success"},
      {"ao keeps x.Tmp.txt", "aoapp", "docs/x.Tmp.txt", false, "", false, addOnly},
      {"no rule", "nobody", "docs/a.txt", false, "", false, notAllowed},
      {"silent with a letter, not created", "rwapp", "docs/a.txt", true, "E:", false, ransom},
      {"silent with a letter, created", "rwapp", "docs/a.txt", true, "E:", true, "success"},
      {"silent without a letter", "rwapp", "docs/a.txt", true, "", false, "success"},
      {"not silent with a letter", "rwapp", "docs/a.txt", false, "E:", false, "success"},
      {"ao silent temp not created", "aoapp", "docs/~a.tmp", true, "/mnt/x", false, ransom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dev / c.path, "content");
    std::string sp = SP(c.path);
    if (c.created) {
      ASSERT_TRUE(f.server.hq.hqRegisterCreatedFile(sid, sp, false, 0));
    }
    revisions.offered.clear();

    auto r = D101(c.path, c.process, c.silent, c.letter);
    std::string want = c.text;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, sp);
    EXPECT_EQ(r.ResultText(), want);
    EXPECT_EQ(r.Result(), c.text == "success");
    EXPECT_EQ(Exists(sp), c.text != "success");
    EXPECT_FALSE(f.server.hq.hqIsCreatedFile(sid, sp) && c.text == "success");
    // Only "rwv" keeps a copy, taken while the file was still there.
    if (c.process == "rwvapp")
      EXPECT_EQ(revisions.offered, std::vector<std::string>{sp + "=content"});
    else
      EXPECT_TRUE(revisions.offered.empty());
    fs::remove_all(dev / "docs");
    f.server.hq.hqUnregisterCreatedFile(sid, sp);
  }
  EXPECT_EQ(revisions.revisionRoot, (root / "rev").string());
}

TEST_F(DeleteTest, SilentDeleteOfAnotherSessionsFile) {
  Write(dev / "a.txt", "x");
  std::string other = f.server.hq.hqRegisterClientSession("erin", "127.0.0.2:1", kMac, "m2");
  ASSERT_TRUE(f.server.hq.hqRegisterCreatedFile(other, SP("a.txt"), false, 0));
  auto r = D101("a.txt", "rwapp", true, "E:");
  EXPECT_EQ(r.ResultText(), "Access denied '" + SP("a.txt") + "' by policy to prevent ransomware");
  EXPECT_TRUE(Exists(dev / "a.txt"));

  // A session ID of another user does not lend its created files either.
  std::string foreign = f.server.hq.hqRegisterClientSession("mallory", "127.0.0.2:2", kMac, "m3");
  ASSERT_TRUE(f.server.hq.hqRegisterCreatedFile(foreign, SP("a.txt"), false, 0));
  r = D101("a.txt", "rwapp", true, "E:", foreign);
  EXPECT_FALSE(r.Result());
  EXPECT_EQ(r.ResultText(), "user ID mismatch");
  EXPECT_TRUE(Exists(dev / "a.txt"));
}

TEST_F(DeleteTest, FilesTheSessionCreatedGoSilently) {
  client::Files files(*c, sid, {"rwapp", testing::kAppHash});
  ASSERT_TRUE(files.CreateDirectory("docs").ok());
  auto made = files.CreateFile("docs/made.txt");
  ASSERT_TRUE(made.ok()) << made.message();
  Write(dev / "docs/found.txt", "not made by the session");

  auto refused = files.Delete("docs/found.txt", {.silence = true, .mountLetter = "E:"});
  EXPECT_EQ(refused.message(),
            "Access denied '" + SP("docs/found.txt") + "' by policy to prevent ransomware");
  // A silent rename carries the mark; the session may then remove its file.
  ASSERT_TRUE(files.Move("docs/made.txt", "docs/renamed.txt", {.silence = true}).ok());
  auto st = files.Delete("docs/renamed.txt", {.silence = true, .mountLetter = "E:"});
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(Exists(dev / "docs/renamed.txt"));
  EXPECT_FALSE(f.server.hq.hqIsCreatedFile(sid, SP("docs/renamed.txt")));
  EXPECT_TRUE(Exists(dev / "docs/found.txt"));
}

TEST_F(DeleteTest, TreeAndLinks) {
  Write(dev / "tree/a/b/c.txt", "1");
  Write(dev / "tree/a/d.txt", "2");
  Write(dev / "tree/e.txt", "3");
  fs::create_directories(dev / "tree/empty");
  Write(dev / "kept/inside.txt", "keep");
  fs::create_directory_symlink(dev / "kept", dev / "tree/link-to-kept");

  auto r = D101("tree", "rwvapp");
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_FALSE(Exists(dev / "tree"));
  EXPECT_EQ(Read(dev / "kept/inside.txt"), "keep");
  EXPECT_TRUE(revisions.offered.empty());  // directories make no copies

  // A link to a directory goes, the directory and its files stay.
  fs::create_directory_symlink("kept", dev / "dirlink");
  r = D101("dirlink", "rwapp");
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_FALSE(Exists(dev / "dirlink"));
  EXPECT_EQ(Read(dev / "kept/inside.txt"), "keep");

  // So does a dangling link.
  fs::create_symlink("nowhere", dev / "dangling");
  EXPECT_TRUE(D101("dangling", "rwapp").Result());
  EXPECT_FALSE(Exists(dev / "dangling"));
}

TEST_F(DeleteTest, Refusals) {
  auto r = D101("missing.txt", "rwapp");
  EXPECT_EQ(r.ResultText(), "Can't get the information for '" + SP("missing.txt") + "'");
  EXPECT_EQ(D101("", "rwapp").ResultText(), "Invalid request");
  EXPECT_EQ(Call("D101", client::Request().Text("a.txt").Text("")).ResultText(),
            "Invalid request");
  // The device folder itself is not an entry to delete.
  Write(dev / "a.txt", "x");
  for (const char* p : {".", "a/..", "/"}) {
    EXPECT_EQ(D101(p, "rwapp").ResultText(), "Invalid request") << p;
    EXPECT_TRUE(Exists(dev / "a.txt"));
  }
}

// Makes a file impossible to remove: immutable for root, which ignores
// permissions; otherwise a read-only parent. Undone by Release.
class Pinned {
 public:
  explicit Pinned(const fs::path& file) : file_(file) {
    if (::geteuid() == 0) {
      SetImmutable(true);
    } else {
      fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
  }
  ~Pinned() { Release(); }
  void Release() {
    if (::geteuid() == 0)
      SetImmutable(false);
    else
      fs::permissions(file_.parent_path(), fs::perms::owner_all);
  }

 private:
  void SetImmutable(bool on) {
    int fd = ::open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    ::close(fd);
  }
  fs::path file_;
};

TEST_F(DeleteTest, PartialTreeFailureKeepsTheRest) {
  Write(dev / "t/a/x.txt", "1");
  Write(dev / "t/b/y.txt", "2");
  Write(dev / "t/c/z.txt", "3");
  Pinned pin(dev / "t/b/y.txt");
  auto r = D101("t", "rwapp");
  pin.Release();
  EXPECT_EQ(r.ResultText(), "Failed to deleting a directory '" + SP("t") + "'");
  EXPECT_FALSE(Exists(dev / "t/a"));
  EXPECT_TRUE(Exists(dev / "t/b/y.txt"));
  EXPECT_TRUE(Exists(dev / "t/c/z.txt"));  // not reached
  EXPECT_TRUE(LogEventually("Can't removing a file '" + SP("t/b/y.txt") +
                            "' while removing a directory"));
}

}  // namespace
}  // namespace orvo
