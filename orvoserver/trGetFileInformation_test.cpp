#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

// Korean time: +9 hours all year, so local dates are fixed.
class InfoTest : public MetaTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "KST-9", 1);
    ::tzset();
    MetaTest::SetUp();
  }
  static void SetMTime(const fs::path& p, time_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  struct Info {
    bool result = false;
    std::string text;
    bool directory = false, normal = false, readonly = true;
    std::vector<int16_t> create, access, write;
    uint64_t size = 0;
    std::string locked, lockOwner, letter, symLink, accessFile, coauthor, ownerCoauthor,
        secureDoc, secureMode, secureAccessible, systemFolder, hidden;
    int32_t attribute = 0;
  };
  Info G101(const std::string& path) {
    auto r = Call("G101", client::Request().Text(path).Text(sid));
    Info i;
    i.result = r.Result();
    i.text = r.ResultText();
    if (!i.result) return i;
    i.directory = r.Bool();
    i.normal = r.Bool();
    i.readonly = r.Bool();
    for (auto* group : {&i.create, &i.access, &i.write})
      for (int k = 0; k < 6; ++k) group->push_back(r.Int());
    uint32_t high = static_cast<uint32_t>(r.Int32());
    uint32_t low = static_cast<uint32_t>(r.Int32());
    i.size = uint64_t{high} << 32 | low;
    // Flags read as texts, to see the empty ones as they travel.
    for (auto* t : {&i.locked, &i.lockOwner, &i.letter, &i.symLink, &i.accessFile, &i.coauthor,
                    &i.ownerCoauthor, &i.secureDoc, &i.secureMode, &i.secureAccessible,
                    &i.systemFolder, &i.hidden})
      *t = r.Text();
    i.attribute = r.Int32();
    return i;
  }

  struct Attr {
    bool result = false;
    std::string text;
    int32_t inode = 0, mode = 0, link = 0;
    uint64_t size = 0;
    int32_t atime = 0, mtime = 0, ctime = 0;
    std::string locked, lockOwner, accessFile;
    int32_t uid = 0, gid = 0;
  };
  Attr MAC5(const std::string& path) {
    auto r = Call("MAC5", client::Request().Text(path));
    Attr a;
    a.result = r.Result();
    a.text = r.ResultText();
    if (!a.result) return a;
    a.inode = r.Int32();
    a.mode = r.Int32();
    a.link = r.Int32();
    uint32_t low = static_cast<uint32_t>(r.Int32());
    uint32_t high = static_cast<uint32_t>(r.Int32());
    a.size = uint64_t{high} << 32 | low;
    a.atime = r.Int32();
    a.mtime = r.Int32();
    a.ctime = r.Int32();
    a.locked = r.Text();
    a.lockOwner = r.Text();
    a.accessFile = r.Text();
    for (int k = 0; k < 5; ++k) EXPECT_EQ(r.Text(), "") << "empty field " << k;
    a.uid = r.Int32();
    a.gid = r.Int32();
    return a;
  }
  client::Reply G103(const std::string& path, int32_t attribute) {
    return Call("G103", client::Request().Text(path).Bool(true).Bool(false).Int32(attribute));
  }
};

TEST_F(InfoTest, G101OfAFile) {
  Write(dev / "a.txt", "hello");
  SetMTime(dev / "a.txt", 1709218799);  // 2024-02-29 23:59:59 in Seoul
  auto i = G101("a.txt");
  ASSERT_TRUE(i.result) << i.text;
  EXPECT_EQ(i.text, "success");
  EXPECT_FALSE(i.directory);
  EXPECT_TRUE(i.normal);
  EXPECT_FALSE(i.readonly);
  using V = std::vector<int16_t>;
  EXPECT_EQ(i.create, V(6, 0));
  EXPECT_EQ(i.access, (V{2024, 2, 29, 23, 59, 59}));
  EXPECT_EQ(i.write, (V{2024, 2, 29, 23, 59, 59}));
  EXPECT_EQ(i.size, 5u);
  EXPECT_EQ(i.locked, "0");
  EXPECT_EQ(i.lockOwner, ".");
  EXPECT_EQ(i.letter, "");
  EXPECT_EQ(i.symLink, "0");
  EXPECT_EQ(i.accessFile, "0");
  for (const auto* empty : {&i.coauthor, &i.ownerCoauthor, &i.secureDoc, &i.secureMode,
                            &i.secureAccessible})
    EXPECT_EQ(*empty, "");
  EXPECT_EQ(i.systemFolder, "0");
  EXPECT_EQ(i.hidden, "0");
  EXPECT_EQ(i.attribute, -1);  // no attribute word yet
}

TEST_F(InfoTest, G101OfDirectoriesLinksAndLargeFiles) {
  fs::create_directories(dev / "dir");
  Write(dev / "dir/f.txt", "0123456789");
  fs::create_symlink("f.txt", dev / "dir/link");
  fs::create_directory_symlink(".", dev / "dir/self");

  EXPECT_TRUE(G101("dir").directory);
  // A link reports what it points to.
  auto link = G101("dir/link");
  EXPECT_EQ(link.size, 10u);
  EXPECT_EQ(link.symLink, "0");
  EXPECT_FALSE(link.directory);
  EXPECT_TRUE(G101("dir/self").directory);

  // 5 GiB and 3 bytes, sparse: high half 1, low half 1 GiB + 3.
  const uint64_t big = (uint64_t{5} << 30) + 3;
  {
    int fd = ::open(SP("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);
    ::close(fd);
  }
  EXPECT_EQ(G101("big.bin").size, big);
  auto a = MAC5("big.bin");
  EXPECT_EQ(a.size, big);

  auto missing = G101("dir/missing");
  EXPECT_FALSE(missing.result);
  EXPECT_EQ(missing.text, "stat " + SP("dir/missing") + ": No such file or directory");
  EXPECT_EQ(G101("").text, "Invalid request");
  EXPECT_TRUE(testing::LogEventually("trGetFileInformation isEmpty"));
}

TEST_F(InfoTest, MAC5OfFilesDirectoriesAndLinks) {
  Write(dev / "d/f.txt", "0123456789");
  fs::create_symlink("f.txt", dev / "d/link");
  SetMTime(dev / "d/f.txt", 1592103845);

  struct stat st {};
  ASSERT_EQ(::lstat(SP("d/f.txt").c_str(), &st), 0);
  auto f1 = MAC5("d/f.txt");
  ASSERT_TRUE(f1.result) << f1.text;
  EXPECT_EQ(f1.inode, static_cast<int32_t>(st.st_ino));
  EXPECT_EQ(f1.mode, static_cast<int32_t>(st.st_mode));
  EXPECT_EQ(f1.link, 1);
  EXPECT_EQ(f1.size, 10u);
  EXPECT_EQ(f1.mtime, 1592103845);
  EXPECT_EQ(f1.atime, 1592103845);
  EXPECT_EQ(f1.ctime, static_cast<int32_t>(st.st_ctime));
  EXPECT_EQ(f1.uid, static_cast<int32_t>(st.st_uid));
  EXPECT_EQ(f1.gid, static_cast<int32_t>(st.st_gid));
  EXPECT_EQ(f1.locked, "0");
  EXPECT_EQ(f1.lockOwner, ".");
  EXPECT_EQ(f1.accessFile, "0");

  // A link's own status: its type, and the length of its target text.
  auto l = MAC5("d/link");
  EXPECT_TRUE(S_ISLNK(l.mode));
  EXPECT_EQ(l.size, 5u);

  // A directory reports its size on disk; an empty path is the device folder.
  ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
  auto root = MAC5("");
  EXPECT_TRUE(S_ISDIR(root.mode));
  EXPECT_EQ(root.size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(root.inode, static_cast<int32_t>(st.st_ino));

  // Times after 2038 wrap in the 32-bit fields.
  SetMTime(dev / "d/f.txt", 2177452800);
  EXPECT_EQ(MAC5("d/f.txt").mtime, static_cast<int32_t>(static_cast<uint32_t>(2177452800u)));

  auto missing = MAC5("d/missing");
  EXPECT_FALSE(missing.result);
  EXPECT_EQ(missing.text, "Can't get the information for '" + SP("d/missing") + "'");
}

TEST_F(InfoTest, G103RoundTripsTheAttributeWord) {
  Write(dev / "a.txt", "x");
  fs::create_directories(dev / "dir");
  for (int32_t word : {0x12345678, -2, 0, 0x20 | 0x02}) {
    for (const char* p : {"a.txt", "dir"}) {
      auto r = G103(p, word);
      EXPECT_TRUE(r.Result()) << r.ResultText();
      EXPECT_EQ(G101(p).attribute, word) << p;
    }
  }
  // Four bytes in the machine's order under the agreed name.
  int32_t stored = 0;
  ASSERT_EQ(::getxattr(SP("a.txt").c_str(), "user.win.attr", &stored, sizeof stored), 4);
  EXPECT_EQ(stored, 0x22);

  auto missing = G103("nothing.txt", 7);
  EXPECT_TRUE(missing.Result());
  EXPECT_FALSE(Exists(dev / "nothing.txt"));
  EXPECT_TRUE(testing::LogEventually("Requests sets attributes for the path which is not exists. " +
                                     SP("nothing.txt")));
  EXPECT_EQ(G103("", 7).ResultText(), "Invalid request");
}

TEST_F(InfoTest, G103WhereNoAttributeCanBeKept) {
  // Linux keeps user attributes on regular files and directories only.
  ASSERT_EQ(::mkfifo(SP("fifo").c_str(), 0644), 0);
  auto r = G103("fifo", 1);
  if (r.Result()) GTEST_SKIP() << "this file system keeps user attributes on FIFOs";
  EXPECT_EQ(r.ResultText(), "fail to setxattr");
  EXPECT_TRUE(testing::LogEventually("fail to setxattr, path=" + SP("fifo")));
}

}  // namespace
}  // namespace orvo
