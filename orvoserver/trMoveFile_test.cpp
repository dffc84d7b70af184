/*
 * Exercises file and directory moves: requests sent through M101, plus direct calls to moveFile
 * for merging one tree into another. A MoveTest case writes files below the device folder, sends
 * client paths with a process name, then compares both the reply text and the state of the disk.
 * Rules decide whether a move is permitted, and the rule table depends on the extra rules that
 * SetUp adds to the fixture's own. Created-file marks and offered revisions live outside the
 * files, so the table loops reset them for each row, besides removing the folders.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <map>

#include "orvoserver/filetree.h"
#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class MoveTest : public MetaTest {
 protected:
  // The base SetUp has to run first, because the rules are stored through f.db and tied to device,
  // which belong to the fixture.
  void SetUp() override {
    MetaTest::SetUp();
    // One process with full access below src and add-only access below dst,
    // and one allowed below src only.
    testing::AddRule(f.db->db(), device, "mixapp", testing::kAppHash, "src", "rw");
    // With two rules for one process, a single move from src to dst meets full access at its
    // source and add-only at its target, so the check of the target can be tested alone.
    testing::AddRule(f.db->db(), device, "mixapp", testing::kAppHash, "dst", "ao");
    // A move by srconly from src to dst passes the check on the old path and has no rule to lean
    // on for the new one.
    testing::AddRule(f.db->db(), device, "srconly", testing::kAppHash, "src", "rw");
  }
  // The zeroed struct matters when stat fails: the result is then second 0, which cannot match a
  // stamped time. stat follows links, so for a link this gives the time of what it points to.
  static timespec MTime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  }
  // Has to be called before the test reads the file's content, since a read may update the access
  // time.
  static timespec ATime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_atim;
  }
  // Stamps access and modification time with the same whole second. A failed ASSERT leaves only
  // this helper, so the calling test carries on with the failure recorded.
  static void SetTimes(const fs::path& p, time_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// Marks a path that must not exist. An empty string could not serve for this, because it already
// stands for a file that exists and is empty.
constexpr const char* kGone = "<gone>";

// Runs each row as a single M101 request from a fresh src and dst, so rows can be added or
// reordered without affecting each other.
TEST_F(MoveTest, RuleTable) {
  struct Case {
    const char* name;
    std::string process, from, to;
    // The rows whose target already exists set this to true, so a refusal there comes from the
    // rule and not from the name being taken.
    bool replace;
    std::map<std::string, std::string> before;  // client path -> content
    std::string text;                           // "success" or the refusal
    std::map<std::string, std::string> after;   // content, or kGone
    // The order counts: source first, then target. A target that did not exist is still listed,
    // with nothing after the equals sign, as in "dst/b.txt=".
    std::vector<std::string> revisions;         // "client path=content"
  };
  // For aoapp the source name decides. src/report.tmp and src/~report.docx may move onto a missing
  // or empty target, while src/report.docx may not move even to src/x.tmp. Existing content such
  // as "old" blocks the move. Where the new path is at fault, as for srconly and mixapp, the
  // refusal names dst/b.txt and not the source.
  const Case cases[] = {
      {"rw rename", "rwapp", "src/a.txt", "src/b.txt", false, {{"src/a.txt", "A"}}, "success",
       {{"src/a.txt", kGone}, {"src/b.txt", "A"}}, {}},
      {"rwv copies source then target", "rwvapp", "src/a.txt", "src/b.txt", true,
       {{"src/a.txt", "A"}, {"src/b.txt", "B"}}, "success",
       {{"src/a.txt", kGone}, {"src/b.txt", "A"}}, {"src/a.txt=A", "src/b.txt=B"}},
      {"rwv across directories", "rwvapp", "src/a.txt", "dst/b.txt", false, {{"src/a.txt", "A"}},
       "success", {{"src/a.txt", kGone}, {"dst/b.txt", "A"}}, {"src/a.txt=A", "dst/b.txt="}},
      {"ao temporary onto a missing file", "aoapp", "src/report.tmp", "src/report.docx", false,
       {{"src/report.tmp", "new"}}, "success",
       {{"src/report.tmp", kGone}, {"src/report.docx", "new"}}, {}},
      {"ao temporary onto an empty file", "aoapp", "src/~report.docx", "src/report.docx", true,
       {{"src/~report.docx", "new"}, {"src/report.docx", ""}}, "success",
       {{"src/~report.docx", kGone}, {"src/report.docx", "new"}}, {}},
      {"ao temporary onto content", "aoapp", "src/report.tmp", "src/report.docx", true,
       {{"src/report.tmp", "new"}, {"src/report.docx", "old"}},
       "fail to move 'src/report.tmp', ADD_ONLY app[aoapp]",
       {{"src/report.tmp", "new"}, {"src/report.docx", "old"}}, {}},
      {"ao moves no real file", "aoapp", "src/report.docx", "src/x.tmp", false,
       {{"src/report.docx", "old"}}, "fail to move 'src/report.docx', ADD_ONLY app[aoapp]",
       {{"src/report.docx", "old"}, {"src/x.tmp", kGone}}, {}},
      {"no rule", "nobody", "src/a.txt", "src/b.txt", false, {{"src/a.txt", "A"}},
       "fail to move file 'src/a.txt', not allowed app[nobody]",
       {{"src/a.txt", "A"}, {"src/b.txt", kGone}}, {}},
      {"no rule for the new path", "srconly", "src/a.txt", "dst/b.txt", false,
       {{"src/a.txt", "A"}}, "fail to move file 'dst/b.txt', not allowed app[srconly]",
       {{"src/a.txt", "A"}, {"dst/b.txt", kGone}}, {}},
      {"add-only new path keeps content", "mixapp", "src/a.txt", "dst/b.txt", true,
       {{"src/a.txt", "A"}, {"dst/b.txt", "B"}}, "fail to move 'dst/b.txt', ADD_ONLY app[mixapp]",
       {{"src/a.txt", "A"}, {"dst/b.txt", "B"}}, {}},
      {"add-only new path takes new files", "mixapp", "src/a.txt", "dst/b.txt", false,
       {{"src/a.txt", "A"}}, "success", {{"src/a.txt", kGone}, {"dst/b.txt", "A"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go, so that no file from the row before can satisfy or spoil this one. src is
    // not recreated here, because writing the source file brings its parent folder with it.
    fs::remove_all(dev / "src");
    fs::remove_all(dev / "dst");
    fs::create_directories(dev / "dst");
    for (const auto& [p, content] : c.before) Write(dev / p, content);
    // Offers pile up over requests, so without this a row would also be compared with the
    // revisions of earlier rows.
    revisions.offered.clear();

    auto r = M101(c.from, c.to, c.process, c.replace);
    EXPECT_EQ(r.ResultText(), c.text);
    // The flag and the text must agree: the reply counts as successful exactly when its text is
    // "success".
    EXPECT_EQ(r.Result(), c.text == "success");
    for (const auto& [p, content] : c.after) {
      if (content == std::string(kGone))
        EXPECT_FALSE(Exists(dev / p)) << p;
      else
        EXPECT_EQ(Read(dev / p), content) << p;
    }
    std::vector<std::string> want;
    // SP is applied to the whole "client path=content" text, so the expected entry is the server
    // path with the same "=content" ending.
    for (const auto& v : c.revisions) want.push_back(SP(v));
    EXPECT_EQ(revisions.offered, want);
  }
}

// Sends the same move twice, first without and then with replacement, so the refusal must leave
// both files in place for the second request.
TEST_F(MoveTest, ReplaceWithinADirectory) {
  Write(dev / "d/a.txt", "new");
  Write(dev / "d/b.txt", "old");
  auto r = M101("d/a.txt", "d/b.txt", "rwapp", false);
  EXPECT_EQ(r.ResultText(), "Target is already exists. Failed to move file from '" +
                                SP("d/a.txt") + "' to '" + SP("d/b.txt") + "'");
  EXPECT_EQ(Read(dev / "d/b.txt"), "old");

  // With replaceExist the same file takes the name in one rename: same inode,
  // no moment without a d/b.txt.
  struct stat before {}, after {};
  // An ASSERT, because the inode comparison below would mean nothing if this stat had failed and
  // left the struct zeroed.
  ASSERT_EQ(::stat((dev / "d/a.txt").c_str(), &before), 0);
  r = M101("d/a.txt", "d/b.txt", "rwapp", true);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  ASSERT_EQ(::stat((dev / "d/b.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read(dev / "d/b.txt"), "new");
  EXPECT_FALSE(Exists(dev / "d/a.txt"));
}

// Source and target lie in different directories here, and the moved file must still show its old
// times and not the time of the move.
TEST_F(MoveTest, AcrossDirectoriesCarriesTheTimes) {
  Write(dev / "d/a.txt", "new");
  Write(dev / "e/b.txt", "old");
  // Stamped after the write, which would otherwise reset the modification time. A date far in the
  // past cannot be confused with the time at which the test runs.
  SetTimes(dev / "d/a.txt", 981158400);  // 2001-02-03
  auto r = M101("d/a.txt", "e/b.txt", "rwapp", false);
  EXPECT_EQ(r.ResultText(), "Target is already exists. Failed to move file from '" +
                                SP("d/a.txt") + "' to '" + SP("e/b.txt") + "'");

  r = M101("d/a.txt", "e/b.txt", "rwapp", true);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(MTime(dev / "e/b.txt").tv_sec, 981158400);
  EXPECT_EQ(ATime(dev / "e/b.txt").tv_sec, 981158400);  // before reading it
  EXPECT_EQ(Read(dev / "e/b.txt"), "new");
  EXPECT_FALSE(Exists(dev / "d/a.txt"));
  // The log line is expected to carry server paths, as the reply texts do, and not the client
  // paths that were sent.
  EXPECT_TRUE(testing::LogEventually("Moved the file from '" + SP("d/a.txt") + "' to '" +
                                     SP("e/b.txt") + "'"));
}

// Neither e nor e/f exists beforehand, so the move must also provide the missing parents of
// e/f/t2.
TEST_F(MoveTest, DirectoryTreeAcrossDirectories) {
  Write(dev / "d/t/x.txt", "x");
  Write(dev / "d/t/sub/y.txt", "y");
  Write(dev / "kept/z.txt", "z");
  // Seen from d/t, "../../kept" is the kept folder in the device folder. Seen from e/f/t2 the same
  // text would mean e/kept, which does not exist. That is why the checks below look at the link
  // itself and its text and do not open anything through it.
  fs::create_directory_symlink("../../kept", dev / "d/t/link");
  // This has to follow the writes and the link, because adding an entry to d/t changes that
  // directory's modification time.
  SetTimes(dev / "d/t", 981158400);
  auto r = M101("d/t", "e/f/t2", "rwapp");
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_FALSE(Exists(dev / "d/t"));
  EXPECT_EQ(Read(dev / "e/f/t2/x.txt"), "x");
  EXPECT_EQ(Read(dev / "e/f/t2/sub/y.txt"), "y");
  // The link moved as a link; what it points to stayed.
  EXPECT_TRUE(fs::is_symlink(dev / "e/f/t2/link"));
  EXPECT_EQ(fs::read_symlink(dev / "e/f/t2/link"), "../../kept");
  EXPECT_EQ(Read(dev / "kept/z.txt"), "z");
  EXPECT_EQ(MTime(dev / "e/f/t2").tv_sec, 981158400);
}

TEST_F(MoveTest, OntoAnExistingDirectory) {
  // The rename fails (a file cannot replace a directory), and "mv" places
  // the file inside the directory.
  Write(dev / "d/a.txt", "A");
  fs::create_directories(dev / "d/box");
  // The target names the directory, not a file in it, so the moved file keeps its own name and
  // ends up as d/box/a.txt.
  auto r = M101("d/a.txt", "d/box", "rwapp", true);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(Read(dev / "d/box/a.txt"), "A");
}

// Besides the reply text, the cases check that a refused move leaves the source readable and no
// half-made target folders behind.
TEST_F(MoveTest, Refusals) {
  Write(dev / "d/t/x.txt", "x");
  // A directory cannot go below itself. The check on d/t/inner further down makes sure that the
  // refusal comes before any parent folder is created.
  auto r = M101("d/t", "d/t/inner/t", "rwapp");
  EXPECT_EQ(r.ResultText(),
            "Can't moving the file from '" + SP("d/t") + "' to '" + SP("d/t/inner/t") + "'");
  EXPECT_EQ(Read(dev / "d/t/x.txt"), "x");
  EXPECT_FALSE(Exists(dev / "d/t/inner"));

  r = M101("d/missing", "d/other", "rwapp");
  EXPECT_EQ(r.ResultText(), "Moving a file from '" + SP("d/missing") + "' to '" + SP("d/other") +
                                "' has been failed because can't get the source file informaton");
  // An empty path at either end is turned down before any rule or file matters to the answer.
  EXPECT_EQ(M101("", "d/x", "rwapp").ResultText(), "Invalid request");
  EXPECT_EQ(M101("d/t", "", "rwapp").ResultText(), "Invalid request");

  // Nor through a link that leads back into the source.
  fs::create_directory_symlink("d/t", dev / "x");
  // x is a link to d/t, so x/inner is really d/t/inner. Comparing the two client paths as text
  // would not reveal that the target lies inside the source.
  r = M101("d/t", "x/inner", "rwapp");
  EXPECT_EQ(r.ResultText(),
            "Can't moving the file from '" + SP("d/t") + "' to '" + SP("x/inner") + "'");
  EXPECT_EQ(Read(dev / "d/t/x.txt"), "x");
  EXPECT_FALSE(Exists(dev / "d/t/inner"));
  // The device folder itself is no entry to move, or to move onto.
  for (const char* self : {".", "a/.."}) {
    // "a/.." comes down to the device folder just as "." does, although this test creates no
    // folder named a.
    EXPECT_EQ(M101(self, "d/y", "rwapp").ResultText(), "Invalid request") << self;
    // Replacement is switched on, so the existing device folder is refused for what it is and not
    // because the target exists.
    EXPECT_EQ(M101("d/t/x.txt", self, "rwapp", true).ResultText(), "Invalid request") << self;
  }
  EXPECT_EQ(Read(dev / "d/t/x.txt"), "x");
}

// A file system of its own mounted inside the device folder: renames cannot
// cross it, so entries go over with "mv", still without following links.
TEST_F(MoveTest, AcrossFileSystems) {
  const fs::path mnt = dev / "mnt";
  fs::create_directories(mnt);
  // Mounting needs privileges that a test run may lack, in which case the test is skipped and not
  // failed.
  if (::mount("orvo-test", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "no tmpfs to mount here: " << std::strerror(errno);
  // The destructor unmounts however the test body ends, also when an ASSERT returns early, and
  // does so before the fixture is torn down. MNT_DETACH lets it succeed even while something below
  // the mount is still open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  Write(dev / "d/a.txt", "A");
  SetTimes(dev / "d/a.txt", 981158400);
  auto r = M101("d/a.txt", "mnt/a.txt", "rwapp");
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(Read(mnt / "a.txt"), "A");
  EXPECT_FALSE(Exists(dev / "d/a.txt"));
  // The file over there is a new one, so an equal time shows that the stamp was carried across
  // with the content.
  EXPECT_EQ(MTime(mnt / "a.txt").tv_sec, 981158400);

  Write(dev / "t/x.txt", "x");
  Write(dev / "t/sub/y.txt", "y");
  fs::create_symlink("x.txt", dev / "t/link");
  // The target directory exists and holds a file of its own. The two trees must merge: x.txt lands
  // in mnt/t, not in mnt/t/t, and old.txt survives.
  fs::create_directories(mnt / "t");
  Write(mnt / "t/old.txt", "kept");
  r = M101("t", "mnt/t", "rwapp", true);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_FALSE(Exists(dev / "t"));
  EXPECT_EQ(Read(mnt / "t/x.txt"), "x");
  EXPECT_EQ(Read(mnt / "t/sub/y.txt"), "y");
  EXPECT_EQ(Read(mnt / "t/old.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(mnt / "t/link"));
  EXPECT_EQ(fs::read_symlink(mnt / "t/link"), "x.txt");

  // A file onto a directory over there lands inside it.
  Write(dev / "b.txt", "B");
  r = M101("b.txt", "mnt/t", "rwapp", true);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(Read(mnt / "t/b.txt"), "B");
}

// Covers both kinds of move, within d and from d to e, because they treat the marks differently
// when the target already exists.
TEST_F(MoveTest, CreatedFileMarksFollowSilentMoves) {
  struct Case {
    const char* name;
    std::string from, to;
    // created says whether the source carries a mark before the move, and targetExists whether a
    // file already holds the new name.
    bool silent, created, targetExists;
    bool fromMarked, toMarked;  // afterwards
  };
  // A silent move to a free name marks the target, even if the source had no mark. Onto an
  // existing file the target stays unmarked; the old path then keeps its mark after a rename
  // within d, but loses it after a move to e. Plain moves leave the mark on the old path.
  const Case cases[] = {
      {"silent rename", "d/a.txt", "d/b.txt", true, true, false, false, true},
      {"plain rename keeps the old mark", "d/a.txt", "d/b.txt", false, true, false, true, false},
      {"silent rename onto a file", "d/a.txt", "d/b.txt", true, true, true, true, false},
      {"silent rename of a file made elsewhere", "d/a.txt", "d/b.txt", true, false, false, false,
       true},
      {"silent move", "d/a.txt", "e/b.txt", true, true, false, false, true},
      {"silent move onto a file", "d/a.txt", "e/b.txt", true, true, true, false, false},
      {"plain move", "d/a.txt", "e/b.txt", false, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dev / "d");
    fs::remove_all(dev / "e");
    Write(dev / c.from, "A");
    fs::create_directories(dev / "e");
    if (c.targetExists) Write(dev / c.to, "B");
    auto& hq = f.server.hq;
    // Marks are kept by path in the server and outlast the files removed above. The rows reuse the
    // same paths, so both are cleared first.
    hq.hqUnregisterCreatedFile(sid, SP(c.from));
    hq.hqUnregisterCreatedFile(sid, SP(c.to));
    if (c.created) hq.hqRegisterCreatedFile(sid, SP(c.from), true, 0);

    auto r = M101(c.from, c.to, "rwapp", true, c.silent);
    EXPECT_TRUE(r.Result()) << r.ResultText();
    EXPECT_EQ(hq.hqIsCreatedFile(sid, SP(c.from)), c.fromMarked);
    EXPECT_EQ(hq.hqIsCreatedFile(sid, SP(c.to)), c.toMarked);
    if (c.toMarked) {
      auto rec = hq.hqGetCreatedFile(sid, SP(c.to));
      ASSERT_TRUE(rec);
      // The source was registered with true as its third argument, yet the target's record must
      // not be dropped on close: the move makes a mark of its own kind.
      EXPECT_FALSE(rec->removeWhenClose);
      EXPECT_EQ(rec->timeoutSeconds, 0);
      // The mark lets the session delete its file silently.
      EXPECT_TRUE(D101(c.to, "rwapp", true, "E:").Result());
    }
  }
}

TEST_F(MoveTest, SilentRenameWithoutARegisteredSession) {
  Write(dev / "d/a.txt", "A");
  fs::create_directories(dev / "e");
  // Only the session record goes. The connection stays logged in, so the request is still
  // processed up to the point where a mark has to be registered.
  f.server.hq.hqUnregisterClientSession(sid);
  auto r = M101("d/a.txt", "d/b.txt", "rwapp", false, true);
  // The reply reports a failure although the file has its new name, so a caller cannot conclude
  // from it that nothing changed on disk.
  EXPECT_EQ(r.ResultText(), "Renamed the file from '" + SP("d/a.txt") + "' to '" + SP("d/b.txt") +
                                "' has been failed because couldn't found the session ID");
  EXPECT_EQ(Read(dev / "d/b.txt"), "A");  // the rename stays done
  // Starts from d/b.txt, where the first request left the file, and repeats the check for a move
  // between directories.
  r = M101("d/b.txt", "e/c.txt", "rwapp", false, true);
  EXPECT_EQ(r.ResultText(), "Can't moving the file from '" + SP("d/b.txt") + "' to '" +
                                SP("e/c.txt") + "' because couldn't found the session ID");
  EXPECT_EQ(Read(dev / "e/c.txt"), "A");
}

TEST(MoveFileTree, MergesIntoAnExistingDirectory) {
  // The process ID keeps simultaneous runs apart, and the removal clears whatever an earlier run
  // with the same ID left behind.
  auto root = fs::temp_directory_path() / ("orvo_movefile_" + std::to_string(::getpid()));
  fs::remove_all(root);
  testing::WriteFile(root / "s/a.txt", "new");
  testing::WriteFile(root / "s/sub/b.txt", "b");
  testing::WriteFile(root / "t/a.txt", "old");
  testing::WriteFile(root / "t/keep.txt", "k");
  // Builds the three parts of a ServerFile so that they agree: the opened root folder, the path
  // relative to it, and the full path as text.
  auto at = [&](const std::string& rel) {
    return ServerFile{beneath::Folder::Open(root.string()), rel, (root / rel).string()};
  };
  // Files with the same name are replaced, others are added: s/a.txt overwrites t/a.txt,
  // s/sub/b.txt becomes t/sub/b.txt, and t/keep.txt is left alone.
  EXPECT_TRUE(moveFile(at("s"), at("t"), false));
  EXPECT_EQ(testing::ReadAll(root / "t/a.txt"), "new");
  EXPECT_EQ(testing::ReadAll(root / "t/sub/b.txt"), "b");
  EXPECT_EQ(testing::ReadAll(root / "t/keep.txt"), "k");
  EXPECT_FALSE(fs::exists(root / "s"));
  // A directory cannot land on a file.
  EXPECT_FALSE(moveFile(at("t/sub"), at("t/keep.txt"), false));
  // The refused move must leave its source whole, so t/sub, which came from the merge above, still
  // has its file.
  EXPECT_TRUE(fs::exists(root / "t/sub/b.txt"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvo
