#include "revision/cleaning.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lumet/file.h"
#include "revision/store.h"

namespace orvo::revision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CleaningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("orvo_clean_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    clock.SetUnix(1702471070);
  }
  void TearDown() override { fs::remove_all(root); }

  // A copy name of `name` made `ago` before the clock's time.
  std::string Copy(const std::string& name, std::chrono::seconds ago) const {
    return name + "." + RevisionStamp(clock.Now() - ago);
  }
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }

  Cleaner::Options Opts(HashCache& cache) {
    Cleaner::Options o;
    o.revisionRoot = root.string();
    o.clock = &clock;
    o.cache = &cache;
    o.updateDiskMon = [this] { ++measured; };
    return o;
  }

  fs::path root;
  lumet::FakeClock clock;
  int measured = 0;
};

TEST_F(CleaningTest, PassKeepsWhatARestoreNeeds) {
  constexpr int64_t kMaxAge = 30 * 24 * 3600;
  const auto day = std::chrono::seconds(24 * 3600);
  struct Case {
    std::string path, content;
    bool kept;
  };
  const Case cases[] = {
      {"dev1/docs/" + Copy("a.txt", 40 * day), "v0", false},        // too old
      {"dev1/docs/" + Copy("a.txt", 2 * day), "v1", true},          // oldest of v1
      {"dev1/docs/" + Copy("a.txt", day), "v1", false},             // duplicate
      {"dev1/docs/" + Copy("a.txt", 1h), "v2", true},               // new content
      {"dev1/docs/" + Copy("a.txt", 1min), "v1", false},            // v1 again
      {"dev1/docs/" + Copy("b.txt", 1h), "v1", true},               // another file
      {"dev1/docs/" + Copy("~$a.docx", 1h), "t", false},            // temporary file
      {"dev1/docs/" + Copy("x.tmp", 1h), "t", false},               // temporary file
      {"dev1/docs/c.txt.123", "i", false},                          // invalid suffix
      {"dev1/docs/noext", "i", false},                              // no suffix
      {"dev1/docs/d.txt.2023121313375x123", "u", true},             // does not parse
      {"dev1/docs/e.txt.20231399999999123", "u", true},             // no such date
      {"dev1/docs/.orvo-rev.0000abcd", "half", false},              // an unfinished copy
      {"dev2/" + Copy("a.txt", 2 * day), "v1", true},               // own device folder
  };
  for (const auto& c : cases) Write(c.path, c.content);
  fs::create_directories(root / "dev1/empty/deeper");
  fs::create_directories(root / "dev3");

  HashCache cache(100);
  Cleaner cleaner(Opts(cache));
  cleaner.Pass(kMaxAge);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.path), c.kept) << c.path;
  EXPECT_FALSE(fs::exists(root / "dev1/empty"));
  EXPECT_TRUE(fs::exists(root / "dev3"));  // device folders themselves stay
  EXPECT_EQ(measured, 3);                  // after each top-level entry
  // Every pause went through the clock: the pass took no real time.
  EXPECT_GT(clock.Now(), lumet::Clock::time_point{std::chrono::seconds(1702471070)});
}

TEST_F(CleaningTest, LinksAreComparedByTargetAndNeverFollowed) {
  // The target lies outside the revision root; only the link text counts.
  const fs::path target = root.string() + "_target";
  std::ofstream(target) << "content";
  const fs::path older = root / "dev1" / Copy("l", 2h), same = root / "dev1" / Copy("l", 1h),
                 other = root / "dev1" / Copy("l", 1min);
  fs::create_directories(root / "dev1");
  fs::create_symlink(target, older);
  fs::create_symlink(target, same);
  fs::create_symlink("elsewhere", other);
  HashCache cache(100);
  Cleaner cleaner(Opts(cache));
  cleaner.Pass(3600 * 24);
  EXPECT_TRUE(fs::is_symlink(older));
  EXPECT_FALSE(fs::is_symlink(same));
  EXPECT_TRUE(fs::is_symlink(other));
  EXPECT_EQ(lumet::ReadWholeFile(target.string()).value_or(""), "content");
  EXPECT_EQ(cache.size(), 0u);  // nothing was read through a link
  fs::remove(target);
}

TEST_F(CleaningTest, HashCacheKeepsItsBound) {
  HashCache cache(3);
  struct stat st {};
  for (int i = 0; i < 5; ++i) cache.Put("p" + std::to_string(i), FileIdentity::Of(st), "h");
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Get("p0", FileIdentity::Of(st)));  // the oldest went first
  EXPECT_FALSE(cache.Get("p1", FileIdentity::Of(st)));
  EXPECT_EQ(cache.Get("p4", FileIdentity::Of(st)).value_or(""), "h");
  cache.Put("p2", FileIdentity::Of(st), "h2");  // an update keeps the size
  EXPECT_EQ(cache.size(), 3u);

  // A pass over more copies than the cache holds.
  for (int i = 0; i < 10; ++i) Write("dev/" + Copy("f" + std::to_string(i), 1h), std::to_string(i));
  HashCache small(4);
  Cleaner cleaner(Opts(small));
  cleaner.Pass(3600 * 24);
  EXPECT_EQ(small.size(), 4u);
  EXPECT_EQ(HashCache().capacity(), 100000u);
}

TEST_F(CleaningTest, HashOfAReplacedFileIsTakenAgain) {
  HashCache cache(10);
  const std::string name = "dev/" + Copy("a", 1h), later = "dev/" + Copy("a", 1min);
  Write(name, "one");
  Write(later, "two");
  Cleaner cleaner(Opts(cache));
  cleaner.Pass(3600 * 24);
  // The older copy is replaced by different content of the later one's: a
  // stale cached hash would make them differ and keep both.
  Write(name, "two");
  struct timespec ts[2] = {{0, UTIME_NOW}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), ts, 0), 0);
  cleaner.Pass(3600 * 24);
  EXPECT_TRUE(fs::exists(root / name));
  EXPECT_FALSE(fs::exists(root / later));
}

TEST_F(CleaningTest, ThrottledHashEqualsThePlainOne) {
  Write("big", std::string(1 << 20, 'x') + "tail");
  int fd1 = ::open((root / "big").c_str(), O_RDONLY);
  int fd2 = ::open((root / "big").c_str(), O_RDONLY);
  auto before = clock.Now();
  auto slow = Sha256FileThrottled(fd1, clock);
  auto fast = Sha256File(fd2);
  ::close(fd1);
  ::close(fd2);
  ASSERT_TRUE(slow.ok() && fast.ok());
  EXPECT_EQ(*slow, *fast);
  EXPECT_EQ(fast->size(), 64u);
  // 33 reads of 32768 bytes: three pauses of 5 ms.
  EXPECT_EQ(clock.Now() - before, std::chrono::milliseconds(15));
}

TEST(CleaningSettings, DefaultsAndTexts) {
  EXPECT_EQ(DurationText(2592000), "720h0m0s");
  EXPECT_EQ(DurationText(90), "1m30s");
  EXPECT_EQ(DurationText(5), "5s");
  EXPECT_EQ(SizeText(512), "512 B");
  EXPECT_EQ(SizeText(1536), "1.5 KB");
  EXPECT_EQ(SizeText(int64_t{3} << 29), "1.5 GB");
}

}  // namespace
}  // namespace orvo::revision
