// The confinement primitives on a real directory tree with links planted in
// it: links that stay inside are followed, every way out fails with the
// "leads outside" error, and nothing outside changes.
#include "orvoserver/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "lumet/file.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using beneath::Folder;
using beneath::Follow;

// Builds a fresh tree for each test: `dev` is the confined folder, while "outside" and "sibling"
// lie next to it and must stay untouched. The links planted in `dev` cover the ways out and, for
// contrast, links that stay inside. Outside() takes a text snapshot that a test compares before
// and after its operations.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; remove_all then clears
    // what an ended process with the same id may have left.
    root = fs::temp_directory_path() / ("orvo_beneath_" + std::to_string(::getpid()));
    fs::remove_all(root);
    dev = root / "dev";
    fs::create_directories(dev / "docs");
    fs::create_directories(root / "outside");
    fs::create_directories(root / "sibling");
    Put(dev / "docs/f.txt", "inside");
    Put(root / "outside/secret", "secret");
    Put(root / "sibling/theirs", "theirs");
    // A narrow mode, so that a chmod to 0777 that got through a link would show in the snapshot.
    fs::permissions(root / "outside/secret", fs::perms(0600));
    fs::create_directory_symlink(root / "outside", dev / "abs");  // absolute
    fs::create_directory_symlink("../outside", dev / "up");  // relative
    fs::create_directory_symlink("../sibling", dev / "sib");  // a sibling folder
    fs::create_symlink("../outside/secret", dev / "fileout");  // a final link
    fs::create_directories(dev / "mid");
    fs::create_directory_symlink("../../outside", dev / "mid/back");  // in the middle
    fs::create_directory_symlink("docs", dev / "in");  // stays inside
    // From "docs" this leads to `dev` itself, the highest point a path may reach.
    fs::create_directory_symlink("..", dev / "docs/parent");  // stays inside
    // Counts as a way out although its target is inside: RESOLVE_BENEATH refuses absolute link
    // targets without looking at where they end.
    fs::create_symlink(dev / "docs/f.txt", dev / "absin");  // absolute, though inside
    folder = Folder::Open(dev.string());
    ASSERT_TRUE(folder.ok()) << folder.error().message();
  }
  // remove_all deletes links themselves and does not descend through them.
  void TearDown() override { fs::remove_all(root); }

  // The temporary stream is destroyed at the end of the statement, so the content is written out
  // before the next step reads it.
  static void Put(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  static std::string Read(const fs::path& p) {
    return lumet::ReadWholeFile(p.string()).value_or("<missing>");
  }
  // One line for each entry below the two directories, with path, mode, owner, modification time
  // in seconds and content. An entry that is added, removed or altered changes the text, so
  // comparing two strings is enough.
  std::string Outside() const {
    std::string s;
    for (const char* d : {"outside", "sibling"})
      for (const auto& e : fs::recursive_directory_iterator(root / d)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        s += e.path().string() + " " + std::to_string(st.st_mode) + " " +
             std::to_string(st.st_uid) + " " + std::to_string(st.st_mtime) + " " +
             Read(e.path()) + "\n";
      }
    return s;
  }

  fs::path root, dev;
  Folder folder;
};

// Runs each operation against each escaping path and expects the escape error. The errno matters,
// not just the failure: "sib/secret" does not exist in the sibling folder, so an unconfined remove
// would fail as well, but with ENOENT.
TEST_F(Beneath, EveryWayOutFails) {
  using Op = std::function<lumet::Status(const std::string&)>;
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  struct Named {
    const char* name;
    Op op;
  };
  // Reduces the different Result types to their Status, so that the operations fit one function
  // type in the table.
  auto st = [](auto r) { return r.status(); };
  const Named ops[] = {
      {"open", [&](auto& p) { return st(beneath::Open(folder, p, O_RDONLY, 0, Follow::Yes)); }},
      {"create",
       [&](auto& p) {
         // O_CREAT below the link: if it got through, a file "new" would appear outside and show
         // in the snapshot.
         return st(beneath::Open(folder, p + "/new", O_CREAT | O_RDWR, 0600, Follow::Yes));
       }},
      {"locate", [&](auto& p) { return st(beneath::Locate(folder, p, Follow::Yes)); }},
      {"stat", [&](auto& p) { return st(beneath::Stat(folder, p, Follow::Yes)); }},
      {"parent", [&](auto& p) { return st(beneath::OpenParent(folder, p + "/x")); }},
      {"mkdir", [&](auto& p) { return beneath::MakeDir(folder, p + "/new", 0700); }},
      {"mkdir -p", [&](auto& p) { return st(beneath::MakeDirs(folder, p + "/a/b", 0700)); }},
      {"remove", [&](auto& p) { return beneath::Remove(folder, p + "/secret", 0); }},
      {"rename from",
       [&](auto& p) { return beneath::Rename(folder, p + "/secret", folder, "got", 0); }},
      {"rename onto",
       [&](auto& p) { return beneath::Rename(folder, "docs/f.txt", folder, p + "/x", 0); }},
      {"link onto",
       [&](auto& p) { return beneath::Link(folder, "docs/f.txt", folder, p + "/x"); }},
      {"symlink", [&](auto& p) { return beneath::Symlink("t", folder, p + "/x"); }},
      {"readlink", [&](auto& p) { return st(beneath::ReadLink(folder, p + "/secret")); }},
      {"chmod", [&](auto& p) { return beneath::Chmod(folder, p, 0777, Follow::Yes); }},
      {"chown", [&](auto& p) { return beneath::Chown(folder, p, 4321, 4321, Follow::Yes); }},
      {"utimens", [&](auto& p) { return beneath::Utimens(folder, p, times, Follow::Yes); }},
      {"access", [&](auto& p) { return beneath::Access(folder, p, F_OK); }},
      {"getxattr", [&](auto& p) { return st(beneath::GetXattr(folder, p, "user.x", 16)); }},
      {"setxattr", [&](auto& p) { return beneath::SetXattr(folder, p, "user.x", "v"); }},
      {"list", [&](auto& p) { return st(beneath::ListNames(folder, p, Follow::Yes)); }},
  };
  // Taken before the first operation, as the reference for both comparisons below.
  const std::string before = Outside();
  // Each path runs through a link that leads out; the ops that act on a
  // final link themselves get a name below it.
  for (const std::string path : {"abs", "up", "sib", "mid/back", "absin", "docs/parent/up",
                                 "in/parent/abs", "..", "../outside"})
    for (const auto& o : ops) {
      // For "mid/back" the chmod entry gets that path itself, while remove gets "mid/back/secret",
      // because Remove would otherwise rightly delete the link.
      lumet::Status s = o.op(path);
      EXPECT_TRUE(beneath::LeadsOutside(s)) << o.name << " " << path << ": " << s.message();
    }
  // A final link is followed only when asked to.
  EXPECT_TRUE(beneath::LeadsOutside(beneath::Stat(folder, "fileout", Follow::Yes).status()));
  EXPECT_TRUE(beneath::LeadsOutside(beneath::Chmod(folder, "fileout", 0777, Follow::Yes)));
  // The link itself lies inside the folder, so looking at it without following is allowed wherever
  // it points.
  EXPECT_TRUE(beneath::Stat(folder, "fileout", Follow::No).ok());
  // Without O_PATH a link cannot be opened as such, so O_NOFOLLOW ends in ELOOP and not in the
  // escape error.
  EXPECT_EQ(beneath::Open(folder, "fileout", O_RDONLY, 0, Follow::No).status().errnum(), ELOOP);
  EXPECT_EQ(beneath::ReadLink(folder, "fileout").value_or(""), "../outside/secret");
  EXPECT_EQ(Outside(), before);
  // Removing or renaming the link itself stays inside.
  EXPECT_TRUE(beneath::Rename(folder, "fileout", folder, "docs/moved", 0).ok());
  EXPECT_TRUE(beneath::Remove(folder, "docs/moved", 0).ok());
  // Flags of 0 suffice though the target is a directory, since the entry removed is a link;
  // AT_REMOVEDIR would fail with ENOTDIR.
  EXPECT_TRUE(beneath::Remove(folder, "abs", 0).ok());
  EXPECT_EQ(Outside(), before);
}

// The steps build on each other: directories, links and files made early are renamed, changed and
// listed further down, so the expected listing depends on all that goes before.
TEST_F(Beneath, LinksThatStayInsideAreFollowed) {
  auto fd = beneath::Open(folder, "in/f.txt", O_RDONLY, 0, Follow::Yes);
  ASSERT_TRUE(fd.ok()) << fd.message();
  char buf[16] = {};
  // "inside" is 6 bytes; the zeroed 16-byte buffer supplies the terminator for the string
  // comparison.
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");
  // Each "docs/parent" returns to the folder, so the path runs down and up twice and ends at
  // docs/f.txt. The ".." in the links is allowed because it never rises above `dev`.
  EXPECT_TRUE(beneath::Stat(folder, "docs/parent/docs/parent/in/f.txt", Follow::Yes).ok());
  // The folder itself, by "" and ".".
  for (const char* self : {"", "."}) {
    auto s = beneath::Stat(folder, self, Follow::Yes);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(S_ISDIR(s->st_mode));
    EXPECT_EQ(beneath::OpenParent(folder, self).status().errnum(), EINVAL);
  }

  // "in" exists as a link to "docs", so its mkdirat gives EEXIST and the walk goes on through it;
  // "a" and "b" end up in docs.
  auto made = beneath::MakeDirs(folder, "in/a/b", 0700);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_TRUE(fs::is_directory(dev / "docs/a/b"));
  EXPECT_TRUE(beneath::MakeDirs(folder, "in/a/b", 0700).ok());  // exists: fine
  // mkdirat meets the existing file with EEXIST, which is tolerated, and opening it as a directory
  // then gives ENOTDIR.
  EXPECT_EQ(beneath::MakeDirs(folder, "docs/f.txt/x", 0700).status().errnum(), ENOTDIR);
  EXPECT_EQ(beneath::MakeDir(folder, "docs/a", 0700).errnum(), EEXIST);

  // Creating a link does not resolve its target, so a path to nothing is accepted and stored word
  // for word.
  ASSERT_TRUE(beneath::Symlink("../outside/anything", folder, "docs/planted").ok());
  EXPECT_EQ(fs::read_symlink(dev / "docs/planted"), "../outside/anything");
  ASSERT_TRUE(beneath::Link(folder, "in/f.txt", folder, "docs/hard").ok());
  EXPECT_EQ(fs::hard_link_count(dev / "docs/f.txt"), 2u);
  ASSERT_TRUE(beneath::Rename(folder, "docs/hard", folder, "in/a/hard", RENAME_NOREPLACE).ok());
  // Both names are hard links to one file; without RENAME_NOREPLACE the call would succeed and do
  // nothing, so EEXIST shows that the flag reaches the kernel.
  EXPECT_EQ(beneath::Rename(folder, "docs/f.txt", folder, "in/a/hard", RENAME_NOREPLACE).errnum(),
            EEXIST);
  EXPECT_EQ(Read(dev / "docs/a/hard"), "inside");

  ASSERT_TRUE(beneath::Chmod(folder, "in/f.txt", 0640, Follow::Yes).ok());
  EXPECT_EQ(fs::status(dev / "docs/f.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(beneath::Chmod(folder, "docs/planted", 0640, Follow::No).errnum(), EOPNOTSUPP);
  // Two different values, so that swapped access and modification times would be noticed.
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_TRUE(beneath::Utimens(folder, "in/f.txt", times, Follow::Yes).ok());
  struct stat s {};
  ::stat((dev / "docs/f.txt").c_str(), &s);
  EXPECT_EQ(s.st_mtime, 2000);
  // The link's own times, not its (outside) target's.
  ASSERT_TRUE(beneath::Utimens(folder, "docs/planted", times, Follow::No).ok());
  ::lstat((dev / "docs/planted").c_str(), &s);
  EXPECT_EQ(s.st_mtime, 2000);
  // Giving the file to its present owner works without root rights.
  ASSERT_TRUE(beneath::Chown(folder, "in/f.txt", ::getuid(), ::getgid(), Follow::Yes).ok());
  EXPECT_TRUE(beneath::Access(folder, "in/f.txt", R_OK).ok());

  // Some file systems have no user attributes, so the value is read back only if setting it
  // worked. It is written through the link and read by the direct name, with a limit of exactly
  // its 4 bytes.
  if (beneath::SetXattr(folder, "in/f.txt", "user.win.attr", "abcd").ok()) {
    EXPECT_EQ(beneath::GetXattr(folder, "docs/f.txt", "user.win.attr", 4).value_or(""), "abcd");
  }
  auto names = beneath::ListNames(folder, "in", Follow::Yes);
  ASSERT_TRUE(names.ok());
  // "hard" is absent because it was moved to "a", and the links are listed as names like other
  // entries.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "f.txt", "parent", "planted"}));

  // A missing folder fails every call the same way.
  Folder missing = Folder::Sub(folder, "nope", false);
  EXPECT_FALSE(missing.ok());
  // The ENOENT is the one stored when the folder was opened; Stat returns it without looking up
  // "x".
  EXPECT_EQ(beneath::Stat(missing, "x", Follow::No).status().errnum(), ENOENT);
  EXPECT_EQ(missing.path(), (dev / "nope").string());
  // Neither "new" nor "deeper" exists yet, so both levels have to be made.
  Folder made2 = Folder::Sub(folder, "new/deeper", true);
  EXPECT_TRUE(made2.ok()) << made2.error().message();
  EXPECT_TRUE(fs::is_directory(dev / "new/deeper"));
  // Sub is confined like the other operations: a link that leads out cannot become the base of a
  // new Folder.
  EXPECT_TRUE(beneath::LeadsOutside(Folder::Sub(folder, "abs", false).error()));
}

}  // namespace
}  // namespace orvo
