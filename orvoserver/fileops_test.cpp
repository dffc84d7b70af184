/*
 * Checks path cleaning, the confinement of client paths to their device folder, the temporary-name
 * and same-parent tests, and placeholder reads. Most checks are tables of inputs and expected
 * results, run in a loop that prints the failing input. The confinement and placeholder tests work
 * on real files in temporary folders named after the process id, which they remove at the end.
 */
#include "orvoserver/fileops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvoserver/pathmap.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

TEST(PathMap, CleanAndJoin) {
  // A ".." cancels the component before it, stays at the front of a relative path when nothing is
  // left to cancel, and is dropped at the root: "a/../../x" gives "../x", but "/../x" gives "/x".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."}, {".", "."}, {"a/..", "."}, {"a//b/./c/", "a/b/c"}, {"../x", "../x"},
      {"/../x", "/x"}, {"a/../../x", "../x"}, {"/", "/"}};
  for (auto [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("dev", "/etc/passwd"), "dev/etc/passwd");
  EXPECT_EQ(JoinPath("/root/T1", "dev/a"), "/root/T1/dev/a");
}

// Builds two device folders under T1 and an "outside" folder beside T1, so that a test can try to
// leave both its own device and the whole served tree.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("orvo_confine_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "T1" / "10.0.0.7_mac" / "docs");
    fs::create_directories(root / "T1" / "10.0.0.8_other");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "secret") << "x";
    server.cfg.server.service_path = (root / "T1").string();
    s = std::make_unique<session>(server);
    s->Init("x:1", "10.0.0.7:5000");
    s->macAddress = "mac";
  }
  void TearDown() override { fs::remove_all(root); }
  void Link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, root / "T1" / "10.0.0.7_mac" / name);
  }

  fs::path root;
  Server server;
  std::unique_ptr<session> s;
};

TEST_F(Confinement, ClientPaths) {
  Link((root / "outside").string(), "abs_out");
  Link("../10.0.0.8_other", "rel_other");
  Link("docs", "inside");
  // A relative target starts at the folder holding the link, so this climbs through T1 to the file
  // that SetUp wrote outside.
  Link("../../outside/secret", "dangling_out");
  Link("loop2", "loop1");
  Link("loop1", "loop2");
  const std::string dev = (root / "T1" / "10.0.0.7_mac").string();
  struct Case {
    std::string client;
    std::string want;  // empty: refused
  };
  // An absolute client path is taken relative to the device folder, and an allowed link stays in
  // the result by its own name: "inside/x" is not rewritten to "docs/x".
  const Case cases[] = {
      {".", dev},
      {"a/..", dev},
      {"", dev},
      {"docs/new.txt", dev + "/docs/new.txt"},
      {"/etc/passwd", dev + "/etc/passwd"},
      {"inside/x", dev + "/inside/x"},
      {"../x", ""},
      {"a/../../x", ""},
      {"../10.0.0.8_other/f", ""},
      {"abs_out", ""},
      {"abs_out/secret", ""},
      {"rel_other/f", ""},
      {"dangling_out", ""},
      {"loop1", ""},
  };
  for (const auto& c : cases) {
    auto p = ServerPath(c.client, *s);
    if (c.want.empty()) {
      EXPECT_FALSE(p.ok()) << c.client;
      if (!p.ok()) {
        EXPECT_EQ(p.message(), "Invalid request");
      }
    } else {
      ASSERT_TRUE(p.ok()) << c.client;
      EXPECT_EQ(p->path, c.want) << c.client;
    }
  }
}

TEST(FileOps, TempFiles) {
  // Only the last extension counts, so "report.tmp.docx" is an ordinary file.
  const std::pair<const char*, bool> cases[] = {
      {"~$report.docx", true}, {"report.docx~", true}, {".lock", true}, {"A1B2.TMP", true},
      {"dir/x.Tmp", true},     {"report.tmp.docx", false}, {"x.Tmp.txt", false},
      {"report.docx", false},  {"dir.tmp/file", false},    {"a/~b", true}};
  for (auto [path, want] : cases) EXPECT_EQ(IsTempFile(path), want) << path;
}

TEST(FileOps, SameParent) {
  EXPECT_TRUE(compareParentPath("a/b", "a/c"));
  EXPECT_FALSE(compareParentPath("a/b", "ab/c"));
  EXPECT_FALSE(compareParentPath("x", "y"));
  EXPECT_TRUE(compareParentPath("x", "x"));
  EXPECT_FALSE(compareParentPath("a/b", "c"));
}

TEST(FileOps, Placeholder) {
  EXPECT_EQ(kFakeNotice.size(), 169u);
  auto dir = fs::temp_directory_path() / ("orvo_fake_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto make = [&](const std::string& name, size_t size) {
    std::ofstream(dir / name) << std::string(size, 'r');
    return name;
  };
  std::string big = make("big", 1000), small = make("small", 20);
  auto file = [&](const std::string& name) {
    return ServerFile{beneath::Folder::Open(dir.string()), name, (dir / name).string()};
  };
  struct Case {
    std::string path;
    int64_t offset, count;
    std::string want;
  };
  // The cases sit around the notice's end at byte 169 and the file's end. Offset 160 with count 20
  // takes the last 9 notice bytes and then 11 spaces, while the 20-byte file cuts the notice
  // itself short.
  const Case cases[] = {
      {big, 0, 10, "Can't read"},
      {big, 200, 50, std::string(50, ' ')},
      {big, 0, 1000, kFakeNotice + std::string(1000 - 169, ' ')},
      {big, 160, 20, kFakeNotice.substr(160) + std::string(11, ' ')},
      {big, 990, 100, std::string(10, ' ')},
      {big, 1000, 10, ""},
      {small, 0, 4096, kFakeNotice.substr(0, 20)},
  };
  for (const auto& c : cases) {
    auto r = readFake(file(c.path), c.offset, c.count);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.path << " " << c.offset;
  }
  EXPECT_FALSE(readFake(file("missing"), 0, 1).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo
