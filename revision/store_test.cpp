/*
 * Checks the copy store against real directories under the system's temporary folder, with a fake
 * clock that fixes the stamp. Each test starts from an empty tree holding a service root T1 with
 * one device folder, and a folder outside it that copies must not reach.
 */
#include "revision/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lumet/file.h"

namespace orvo::revision {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("orvo_store_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left after a crash.
    fs::remove_all(root);
    fs::create_directories(root / "T1/dev/docs");
    fs::create_directories(root / "outside");
    // REV is only named here, not created, so the tests also cover making the revision root on
    // demand.
    roots = {(root / "T1").string(), (root / "REV").string()};
    clock.Set(lumet::Clock::time_point{std::chrono::milliseconds(1702471070123)});
  }
  void TearDown() override { fs::remove_all(root); }
  static std::string Read(const fs::path& p) { return lumet::ReadWholeFile(p.string()).value_or(""); }

  fs::path root;
  Roots roots;
  lumet::FakeClock clock;
};

TEST_F(StoreTest, StampIsLocalTimeWithMilliseconds) {
  const std::string s = RevisionStamp(clock.Now());
  ASSERT_EQ(s.size(), 17u);
  // The expected text goes through localtime_r as well, so the test holds in whatever time zone it
  // runs.
  time_t t = 1702471070;
  tm local{};
  localtime_r(&t, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y%m%d%H%M%S", &local);
  EXPECT_EQ(s, std::string(want) + "123");
  EXPECT_TRUE(HasRevisionStamp("a.txt." + s));
  // In turn: 16 digits, a letter in last place, no dot before the digits, and an empty name.
  for (const char* bad : {"a.txt.2023121313375012", "a.txt.2023121313375012x", "a.txt_20231213133750123", ""})
    EXPECT_FALSE(HasRevisionStamp(bad)) << bad;
}

TEST_F(StoreTest, CopiesFilesAndLinksAsTheyAre) {
  std::ofstream(root / "T1/dev/docs/a.txt") << "content";
  fs::create_symlink("../../../outside/x", root / "T1/dev/docs/link");
  CopyStore store(clock);
  store.makeRevisionFile(roots, (root / "T1/dev/docs/a.txt").string(), nullptr);
  store.makeRevisionFile(roots, (root / "T1/dev/docs/link").string(), nullptr);
  const std::string stamp = RevisionStamp(clock.Now());
  EXPECT_EQ(Read(root / ("REV/dev/docs/a.txt." + stamp)), "content");
  // A link is copied as the link, wherever it points.
  EXPECT_EQ(fs::read_symlink(root / ("REV/dev/docs/link." + stamp)), "../../../outside/x");
  Revision rev{(root / "T1/dev/docs/link").string(), ""};
  // The clock has not moved, so dst equals the path the store already used. Backup replaces that
  // copy, which is why the count below stays at 2.
  rev.newRevPath(roots, clock.Now());
  EXPECT_EQ(rev.dst, (root / ("REV/dev/docs/link." + stamp)).string());
  ASSERT_TRUE(rev.Backup(roots).ok());
  ASSERT_TRUE(fs::is_symlink(rev.dst));
  EXPECT_EQ(fs::read_symlink(rev.dst), "../../../outside/x");
  // Nothing but the two copies: no temporary entry is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "REV/dev/docs"), fs::directory_iterator{}), 2);
}

TEST_F(StoreTest, RefusesPathsOutsideTheDeviceFolders) {
  std::ofstream(root / "outside/x") << "x";
  // A sibling of the root, a path that climbs out through "..", and the device folder itself,
  // which has no file part.
  for (const std::string& src : {(root / "outside/x").string(), (root / "T1/../outside/x").string(),
                                 (root / "T1/dev").string()}) {
    Revision rev{src, ""};
    rev.newRevPath(roots, clock.Now());
    EXPECT_FALSE(rev.Backup(roots).ok()) << src;
  }
  // A link of the device folder leading out is never read through.
  fs::create_directory_symlink(root / "outside", root / "T1/dev/out");
  // As text this path lies below the device folder, so SplitBelow accepts it; the refusal has to
  // come from opening the parent beneath that folder.
  Revision rev{(root / "T1/dev/out/x").string(), ""};
  rev.newRevPath(roots, clock.Now());
  EXPECT_FALSE(rev.Backup(roots).ok());
  EXPECT_FALSE(fs::exists(rev.dst));
}

}  // namespace
}  // namespace orvo::revision
