// Hard links (HL01), symbolic links (SL01) and reading them (RL01) through the
// client library over real sockets: names that share content, target texts
// stored as given, the application gates and the revision copy of HL01.
#include <sys/stat.h>

#include "client/files.h"
#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class LinkTest : public MetaTest {
 protected:
  // Same connection and session for each process name, with one shared hash, so a differing
  // outcome comes from the rules for that name.
  client::Files As(const std::string& process) {
    return client::Files(*c, sid, {process, testing::kAppHash});
  }
  // Uses lstat so that a symbolic link reports its own inode, not its target's; 0 stands for a
  // failed lookup.
  static ino_t Inode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(LinkTest, HardLinksShareOneFile) {
  Write(dev / "a/orig.txt", "shared");
  fs::create_directories(dev / "b");
  ASSERT_TRUE(As("rwapp").HardLink("a/orig.txt", "b/second.txt").ok());
  EXPECT_EQ(Inode(dev / "a/orig.txt"), Inode(dev / "b/second.txt"));
  // The write must reuse the existing inode for this to hold; replacing the file would leave
  // second.txt with the old content.
  Write(dev / "a/orig.txt", "changed");
  EXPECT_EQ(Read(dev / "b/second.txt"), "changed");
  EXPECT_TRUE(revisions.offered.empty());

  // Into a revision folder: one copy of the source, as it was.
  revisions.offered.clear();
  // The target does not exist yet, so the copy offered is of the source. It is made before the
  // link, and the rwapp link above made none.
  ASSERT_TRUE(As("rwvapp").HardLink("a/orig.txt", "b/third.txt").ok());
  EXPECT_EQ(revisions.offered, std::vector<std::string>{SP("a/orig.txt") + "=changed"});

  // A link is linked as the link.
  fs::create_symlink("orig.txt", dev / "a/sym");
  // Following the link here would give sym2 the inode of orig.txt, and it would then be a regular
  // file.
  ASSERT_TRUE(As("rwapp").HardLink("a/sym", "a/sym2").ok());
  EXPECT_TRUE(fs::is_symlink(dev / "a/sym2"));
  EXPECT_EQ(fs::read_symlink(dev / "a/sym2"), "orig.txt");
}

TEST_F(LinkTest, HardLinkRefusals) {
  Write(dev / "src.txt", "src");
  Write(dev / "dst.txt", "dst");
  const std::string from = SP("src.txt");
  struct Case {
    std::string src, dst, process, text;
  };
  // The texts also pin the order of the checks. Empty or escaping paths fail before the
  // application gate, and the gate comes before any look at the files. With both directories
  // missing, as in the nodir case, the error is about the source, because it is examined before
  // the target.
  const Case cases[] = {
      {"src.txt", "dst.txt", "rwapp",
       "fail to link a file from '" + from + "' to '" + SP("dst.txt") +
           "', target is already exists"},
      {"none.txt", "new.txt", "rwapp",
       "fail to link a file from '" + SP("none.txt") + "' to '" + SP("new.txt") +
           "', fail to get the source file informaton, lstat " + SP("none.txt") +
           ": No such file or directory"},
      {"src.txt", "new.txt", "stranger", "fail to link file, src path[src.txt], not allowed "
                                         "app[stranger]"},
      {"", "new.txt", "rwapp", "Invalid request"},
      {"src.txt", "", "rwapp", "Invalid request"},
      {"src.txt", "../new.txt", "rwapp", "Invalid request"},
      {"nodir/x.txt", "nodir2/y.txt", "rwapp",
       "fail to link a file from '" + SP("nodir/x.txt") + "' to '" + SP("nodir2/y.txt") +
           "', fail to get the source file informaton, lstat " + SP("nodir/x.txt") +
           ": No such file or directory"},
  };
  for (const auto& k : cases) {
    auto st = As(k.process).HardLink(k.src, k.dst);
    EXPECT_EQ(st.message(), k.text) << k.src << " -> " << k.dst << " " << k.process;
  }
  EXPECT_EQ(Read(dev / "dst.txt"), "dst");
  EXPECT_FALSE(Exists(dev / "new.txt"));
  EXPECT_FALSE(Exists(root / "store/new.txt"));
  // A count of 1 shows that no refused case left a second name behind, wherever it might have been
  // put.
  EXPECT_EQ(fs::hard_link_count(dev / "src.txt"), 1u);
}

TEST_F(LinkTest, AddOnlyMayLinkButNotExposeContent) {
  // Only the folder "drop" is add-only for this process.
  testing::AddRule(f.db->db(), device, "dropper", testing::kAppHash, "drop", "ao");
  // The empty path covers the rest of the device folder, so this process is "rw" everywhere but in
  // "drop".
  testing::AddRule(f.db->db(), device, "dropper", testing::kAppHash, "", "rw");
  Write(dev / "drop/hidden.txt", "hidden");
  Write(dev / "open.txt", "open");
  client::Files dropper = As("dropper");
  // A second name where the process may change content would let it change
  // the add-only file through that name.
  EXPECT_EQ(dropper.HardLink("drop/hidden.txt", "exposed.txt").message(),
            "fail to link file, dst path[exposed.txt], not allowed app[dropper]");
  EXPECT_FALSE(Exists(dev / "exposed.txt"));
  // Within the add-only folder, and into it, linking adds a name only.
  EXPECT_TRUE(dropper.HardLink("drop/hidden.txt", "drop/again.txt").ok());
  // The gate refuses just one direction, from "ao" to another mode. Here the source is "rw" and
  // the target "ao", so it passes.
  EXPECT_TRUE(dropper.HardLink("open.txt", "drop/open.txt").ok());
  EXPECT_TRUE(As("aoapp").HardLink("open.txt", "open2.txt").ok());
}

TEST_F(LinkTest, SymbolicLinksKeepTheirTextAsGiven) {
  fs::create_directories(dev / "docs");
  client::Files files = As("rwapp");
  // Nothing exists at the target, which shows that the link is made without looking it up.
  ASSERT_TRUE(files.SymLink("../other/file", "docs/link").ok());
  EXPECT_EQ(fs::read_symlink(dev / "docs/link").string(), "../other/file");
  auto text = files.ReadSymLink("docs/link");
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, "../other/file");
  // The raw call shows the reply layout the client library hides: the length of the target, 13
  // bytes here, and then the text.
  auto r = Call("RL01", client::Request().Text("docs/link").Text("").Text(""));
  ASSERT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(r.Int32(), 13);
  EXPECT_EQ(r.Text(), "../other/file");

  // Any text is stored, absolute or dangling; an "ao" process may add links.
  ASSERT_TRUE(As("aoapp").SymLink("/etc/passwd", "abs").ok());
  EXPECT_EQ(*files.ReadSymLink("abs"), "/etc/passwd");
  // The longest target a reply carries.
  const std::string longText = std::string(1023, 'x');
  ASSERT_TRUE(files.SymLink(longText, "long").ok());
  EXPECT_EQ(*files.ReadSymLink("long"), longText);

  struct Case {
    std::string code, a, b, process, text;
  };
  Write(dev / "plain.txt", "plain");
  // For RL01, a is the link to read and b is unused; for SL01, a is the target text and b the new
  // link. The text with a zero byte is built with an explicit length of 3, as a plain literal
  // would end at "a" and be accepted.
  const Case cases[] = {
      {"RL01", "plain.txt", "", "rwapp",
       "fail to read symbolic link, readlink(" + SP("plain.txt") + ")"},
      {"RL01", "nothing", "", "rwapp", "fail to read symbolic link, readlink(" + SP("nothing") + ")"},
      {"RL01", "", "", "rwapp", "Invalid request"},
      {"SL01", "x", "plain.txt", "rwapp",
       "fail to make symbolic link, symlink(x, " + SP("plain.txt") + ")"},
      {"SL01", "x", "nodir/l", "rwapp", "fail to make symbolic link, symlink(x, " +
                                            SP("nodir/l") + ")"},
      {"SL01", "x", "new", "stranger", "fail to make symbolic link 'new', not allowed "
                                       "app[stranger]"},
      {"SL01", "", "new", "rwapp", "Invalid request"},
      {"SL01", "x", "", "rwapp", "Invalid request"},
      {"SL01", std::string("a\0b", 3), "new", "rwapp", "Invalid request"},
      {"SL01", "x", "../new", "rwapp", "Invalid request"},
  };
  for (const auto& k : cases) {
    lumet::Status st = k.code == "RL01" ? As(k.process).ReadSymLink(k.a).status()
                                        : As(k.process).SymLink(k.a, k.b);
    EXPECT_EQ(st.message(), k.text) << k.code << " " << k.a << " " << k.b;
  }
  // The failed SL01 onto plain.txt must leave the existing file as it was.
  EXPECT_EQ(Read(dev / "plain.txt"), "plain");
  EXPECT_FALSE(Exists(dev / "new"));
  // The device folder lies directly under the store, so "../new" would have landed here had it
  // been let through.
  EXPECT_FALSE(Exists(store / "new"));
}

}  // namespace
}  // namespace orvo
