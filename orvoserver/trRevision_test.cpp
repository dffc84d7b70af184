// Revision copies end to end: D101 and M101 through a real listener make
// real copies below the revision root; R901 to R905 list, restore and remove
// them, confined to the device's own folders.
#include <unistd.h>

#include <algorithm>

#include "client/files.h"
#include "lumet/clock.h"
#include "orvoserver/meta_fixture.h"
#include "revision/store.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

// Runs a real client against the fixture's server while the copy store reads a clock that moves
// only when a test advances it. Tests can therefore predict the full name of a copy. Copies are
// checked on disk below revDev, live files below dev.
class RevisionTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with a connection and session that may not exist.
    if (HasFatalFailure()) return;
    // 2023-12-13 12:37:50.123 UTC.
    clock.Set(lumet::Clock::time_point{std::chrono::milliseconds(1702471070123)});
    copies = std::make_unique<revision::CopyStore>(clock);
    // The store is registered through a raw pointer to an object this fixture owns, so TearDown
    // has to undo it.
    revision::SetStore(copies.get());
    revDev = root / "rev" / (std::string("127.0.0.2_") + kMac);
    revOther = root / "rev" / (std::string("127.0.0.2_") + kOtherMac);
    files = std::make_unique<client::Files>(*c, sid, client::Process{"rwvapp", testing::kAppHash});
  }
  void TearDown() override {
    // Goes first, so that the registered pointer no longer refers to copies when the members are
    // destroyed after TearDown.
    revision::SetStore(&revisions);
    MetaTest::TearDown();
  }

  // Equals the stamp of a copy just made only while the clock stands still, so call it before
  // advancing.
  std::string Stamp() const { return revision::RevisionStamp(clock.Now()); }

  // "name=content" of every file below revDev/dir, in name order.
  std::vector<std::string> CopiesIn(const std::string& dir) const {
    std::vector<std::string> out;
    // A directory that was never made counts as one without copies; the iterator below would throw
    // on it.
    if (!fs::exists(revDev / dir)) return out;
    for (const auto& e : fs::directory_iterator(revDev / dir))
      if (e.is_regular_file()) out.push_back(e.path().filename().string() + "=" + Read(e.path()));
    // Directory iteration has no fixed order, and the tests compare whole vectors.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared ahead of copies so that it is destroyed after the store that was built on it.
  lumet::FakeClock clock;
  std::unique_ptr<revision::CopyStore> copies;
  std::unique_ptr<client::Files> files;
  fs::path revDev, revOther;
};

// Each row runs one operation as one process and compares the complete set of copies in docs. Only
// the rwvapp rows expect any, and even those expect none for an empty file or a name starting with
// ~$. The outcome of the operation is printed on a mismatch but not asserted.
TEST_F(RevisionTest, DestructiveTransactionsKeepOneCopyInRwvOnly) {
  struct Case {
    const char* name;
    std::string process, op, path, content;
    std::vector<std::string> want;  // copies in docs, "%s" = the stamp
  };
  const Case cases[] = {
      {"D101 rwv", "rwvapp", "D101", "a.txt", "prior", {"a.txt.%s=prior"}},
      {"D101 rw", "rwapp", "D101", "a.txt", "prior", {}},
      {"D101 ao", "aoapp", "D101", "a.txt", "prior", {}},
      {"D101 rwv empty file", "rwvapp", "D101", "a.txt", "", {}},
      {"D101 rwv temporary file", "rwvapp", "D101", "~$a.docx", "prior", {}},
      {"M101 rwv source and target", "rwvapp", "M101", "a.txt", "prior",
       {"a.txt.%s=prior", "b.txt.%s=target"}},
      {"M101 rw", "rwapp", "M101", "a.txt", "prior", {}},
      {"M101 rwv empty source", "rwvapp", "M101", "a.txt", "", {"b.txt.%s=target"}},
      {"S103 rwv", "rwvapp", "S103", "a.txt", "prior", {"a.txt.%s=prior"}},
      {"S103 rw", "rwapp", "S103", "a.txt", "prior", {}},
      {"S103 ao", "aoapp", "S103", "a.txt", "prior", {}},
      {"S103 rwv empty file", "rwvapp", "S103", "a.txt", "", {}},
      {"TRCT rwv", "rwvapp", "TRCT", "a.txt", "prior", {"a.txt.%s=prior"}},
      {"TRCT rw", "rwapp", "TRCT", "a.txt", "prior", {}},
      {"TRCT rwv temporary file", "rwvapp", "TRCT", "~$a.docx", "prior", {}},
      {"HL01 rwv source", "rwvapp", "HL01", "a.txt", "prior", {"a.txt.%s=prior"}},
      {"HL01 rw", "rwapp", "HL01", "a.txt", "prior", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are wiped so that copies and live files of the row before can't count for this
    // one.
    fs::remove_all(revDev);
    fs::remove_all(dev / "docs");
    Write(dev / "docs" / c.path, c.content);
    client::Reply r{packet{}};
    lumet::Status st;
    // The fixture's own client is tied to rwvapp, so each row needs one for its process. The loop
    // variable hides the connection, hence this->c.
    client::Files as(*this->c, sid, {c.process, testing::kAppHash});
    if (c.op == "D101") {
      r = D101("docs/" + c.path, c.process);
    } else if (c.op == "M101") {
      // Gives the move something to overwrite: the rwv rows expect this content as a copy of
      // b.txt, beside that of a non-empty source.
      Write(dev / "docs/b.txt", "target");
      r = M101("docs/" + c.path, "docs/b.txt", c.process, true);
    } else if (c.op == "S103") {
      // Size 2 cuts the five bytes of "prior", yet the expected copy holds all five, so it must be
      // taken before the cut.
      st = as.SetEndOfFile("docs/" + c.path, 2);
    } else if (c.op == "TRCT") {
      st = as.Truncate("docs/" + c.path, 2);
    } else {
      st = as.HardLink("docs/" + c.path, "docs/c.txt");
    }
    std::vector<std::string> want;
    // Each expected entry must contain %s, as replace throws when find returns npos. The stamp is
    // the one just used because the clock advances only at the end of the loop.
    for (std::string w : c.want) want.push_back(w.replace(w.find("%s"), 2, Stamp()));
    EXPECT_EQ(CopiesIn("docs"), want) << r.ResultText() << st.message();
    // Checks the stamp's width: in "a.txt.20231213133750123=prior" the second dot is at 5 and the
    // equals sign at 23, a distance of 18, which is the dot plus 17 digits.
    for (const auto& w : want) EXPECT_EQ(w.find('=') - w.find('.', w.find('.') + 1), 18u) << w;
    clock.Advance(std::chrono::seconds(1));
  }
}

// The clock isn't advanced between the two rounds, so both copies get the same name and only the
// later content remains.
TEST_F(RevisionTest, CopiesInOneMillisecondReplaceEachOther) {
  for (const char* content : {"first", "second"}) {
    Write(dev / "x.txt", content);
    EXPECT_TRUE(D101("x.txt", "rwvapp").Result());
  }
  EXPECT_EQ(CopiesIn("."), std::vector<std::string>{"x.txt." + Stamp() + "=second"});
}

TEST_F(RevisionTest, ListsDirectoriesAndFiles) {
  for (const char* n : {"docs/a.txt.20231213133750123", "docs/a.txt.20231213133751000",
                        "docs/b.txt.20231213133750123", "docs/sub/x.20231213133750123",
                        "docs/junk.txt.2023121313375012x", "docs/a.txt"})
    Write(revDev / n, "v");
  struct Case {
    std::string dir, pattern;
    std::vector<std::string> want;
  };
  // Listing a directory folds the two copies of a.txt into one name and leaves out junk.txt, whose
  // stamp ends in a letter. Listing a file gives its full copy names instead. A.TXT finds a.txt,
  // so case is ignored here, and a file without copies gives an empty list, not an error.
  const Case cases[] = {
      {"docs", "*", {"a.txt", "b.txt", "sub/"}},
      {"docs", "A.TXT", {"a.txt", "sub/"}},
      {"docs", "b*", {"b.txt", "sub/"}},
      {"docs/a.txt", "*", {"a.txt.20231213133750123", "a.txt.20231213133751000"}},
      {"docs/a.txt", "*1000", {"a.txt.20231213133751000"}},
      {"docs/nothing.txt", "*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.pattern);
    auto names = files->Revisions(c.dir, c.pattern);
    ASSERT_TRUE(names.ok()) << names.message();
    EXPECT_EQ(*names, c.want);
  }
  // One name at a time through the cursor, then R903.
  auto first = files->RevisionFindFirst("docs", "*");
  ASSERT_TRUE(first.ok() && first->found);
  EXPECT_EQ(first->name, "a.txt");
  EXPECT_EQ(files->RevisionFindNext(first->handle)->name, "b.txt");
  EXPECT_TRUE(files->RevisionFindClose(first->handle).ok());
  // The closed handle is refused, whereas a listing that merely ran out would have answered with
  // found set to false.
  EXPECT_EQ(files->RevisionFindNext(first->handle).message(),
            "Can't find the handle for getting a file information");
}

TEST_F(RevisionTest, StaysInsideTheDevicesFolders) {
  Write(root / "rev" / "secret.20231213133750123", "s");
  Write(revOther / "theirs.txt.20231213133750123", "theirs");
  Write(outside / "x.txt.20231213133750123", "outside");
  fs::create_directories(revDev);
  // Two kinds of link lead out: a directory on the way, and a file that itself bears the name of a
  // copy.
  fs::create_directory_symlink(outside, revDev / "out");
  fs::create_symlink(outside / "x.txt.20231213133750123", revDev / "x.txt.20231213133750124");
  struct Case {
    std::string path;
    bool invalid;  // "Invalid request"; otherwise a path of the device's own folder
  };
  const Case cases[] = {
      {"../x", true},
      {"..", true},
      {"/etc", false},
      {"out", true},
      {"out/x.txt.20231213133750123", true},
      {"../127.0.0.2_aa-bb-cc-00-00-02", true},
      {"../127.0.0.2_aa-bb-cc-00-00-02/theirs.txt.20231213133750123", true},
      {"../secret.20231213133750123", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto list = files->Revisions(c.path);
    if (c.invalid) {
      EXPECT_EQ(list.message(), "Invalid request");
      EXPECT_EQ(files->RemoveRevisions(c.path).message(), "Invalid request");
    } else {
      // An absolute path is taken below the device's folder: nothing there.
      EXPECT_EQ(list.value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
    }
    // Restore takes a single copy, so it is tried only on the three paths that carry a stamp.
    if (c.path.find("20231213") != std::string::npos) {
      EXPECT_EQ(files->RestoreRevision(c.path).message(), "Invalid request");
    }
  }
  // R905 by pattern through a link, and R904 of a link leading out.
  EXPECT_EQ(files->RemoveRevisions("out/*").message(), "Invalid request");
  // The name stays inside the device's folder and only the link behind it leads out, so a check of
  // the path text alone would let it pass.
  EXPECT_EQ(files->RestoreRevision("x.txt.20231213133750124").message(), "Invalid request");
  EXPECT_FALSE(Exists(dev / "x.txt"));
  // The messages alone don't prove that nothing was touched, so the files the removals and
  // restores aimed at are read back.
  EXPECT_EQ(Read(root / "rev" / "secret.20231213133750123"), "s");
  EXPECT_EQ(Read(revOther / "theirs.txt.20231213133750123"), "theirs");
  EXPECT_EQ(Read(outside / "x.txt.20231213133750123"), "outside");
}

// Covers two layouts: first the live file itself is a link leading out, then the directory that
// holds it is.
TEST_F(RevisionTest, RestoreLiveLinkLeadingOutIsRefused) {
  Write(revDev / "docs/a.txt.20231213133750123", "old");
  Write(outside / "target", "outside");
  fs::create_directories(dev / "docs");
  fs::create_symlink(outside / "target", dev / "docs/a.txt");
  EXPECT_EQ(files->RestoreRevision("docs/a.txt.20231213133750123").message(), "Invalid request");
  // remove_all deletes the link and not what it points to, so outside/target is still there for
  // the check below.
  fs::remove_all(dev / "docs");
  fs::create_directory_symlink(outside, dev / "docs");
  EXPECT_EQ(files->RestoreRevision("docs/a.txt.20231213133750123").message(), "Invalid request");
  EXPECT_EQ(Read(outside / "target"), "outside");
  EXPECT_EQ(Read(revDev / "docs/a.txt.20231213133750123"), "old");
  // Following the docs link in the second layout would have created the file here.
  EXPECT_FALSE(Exists(outside / "a.txt"));
}

TEST_F(RevisionTest, RestorePutsBackAndKeepsTheFormerContent) {
  Write(revDev / "docs/a.txt.20231213133750123", "old");
  Write(dev / "docs/a.txt", "current");
  ASSERT_TRUE(files->RestoreRevision("docs/a.txt.20231213133750123").ok());
  EXPECT_EQ(Read(dev / "docs/a.txt"), "old");
  // The single entry shows two things: the replaced content was kept under the current stamp, and
  // the restored copy was used up.
  EXPECT_EQ(CopiesIn("docs"), std::vector<std::string>{"a.txt." + Stamp() + "=current"});
  // No temporary name is left beside the live file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dev / "docs"), fs::directory_iterator{}), 1);

  // A missing live file and its missing directory come back; the emptied
  // copy directory goes.
  Write(revDev / "gone/deep/b.txt.20231213133750123", "b");
  ASSERT_TRUE(files->RestoreRevision("gone/deep/b.txt.20231213133750123").ok());
  EXPECT_EQ(Read(dev / "gone/deep/b.txt"), "b");
  EXPECT_FALSE(Exists(revDev / "gone/deep"));

  // Well-formed stamp, but no such copy exists: the restore must fail and leave the live file as
  // it was.
  auto missing = files->RestoreRevision("docs/a.txt.20000101000000000");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(Read(dev / "docs/a.txt"), "old");
  EXPECT_EQ(files->RestoreRevision("").message(), "Invalid request");
}

TEST_F(RevisionTest, RemoveByNameAndPattern) {
  for (const char* n : {"docs/a.txt.20231213133750123", "docs/a.txt.20231213133751000",
                        "docs/ab.txt.20231213133750123", "docs/b.txt.20231213133750123"})
    Write(revDev / n, "v");
  // The dot before the star is part of the pattern, so ab.txt keeps its copy.
  ASSERT_TRUE(files->RemoveRevisions("docs/a.txt.*").ok());
  EXPECT_EQ(CopiesIn("docs"),
            (std::vector<std::string>{"ab.txt.20231213133750123=v", "b.txt.20231213133750123=v"}));
  ASSERT_TRUE(files->RemoveRevisions("docs/b.txt.20231213133750123").ok());
  EXPECT_EQ(CopiesIn("docs"), std::vector<std::string>{"ab.txt.20231213133750123=v"});
  // Matching nothing still succeeds. The listing pattern ignores case, but removal doesn't.
  ASSERT_TRUE(files->RemoveRevisions("docs/AB.txt.*").ok());  // case-sensitive: nothing
  EXPECT_EQ(CopiesIn("docs").size(), 1u);
  ASSERT_TRUE(files->RemoveRevisions("docs/ab.txt.20231213133750123").ok());
  EXPECT_FALSE(Exists(revDev / "docs"));  // emptied directory goes
  EXPECT_EQ(files->RemoveRevisions("").message(), "Invalid request");
}

}  // namespace
}  // namespace orvo
