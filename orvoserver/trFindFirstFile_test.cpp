#include "orvoserver/meta_fixture.h"

#include <thread>

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class FindTest : public MetaTest {
 protected:
  struct First {
    bool result;
    std::string text;
    int32_t handle;
    bool found;
    std::string name;
  };
  First F101(const std::string& dir, const std::string& find) {
    auto r = Call("F101", client::Request().Text(dir).Text(find).Text(sid));
    First out{r.Result(), r.ResultText(), 0, false, ""};
    if (r.Result()) {
      out.handle = r.Int32();
      out.found = r.Bool();
      out.name = r.Text();
    }
    return out;
  }
  // (result text, found, name)
  std::tuple<std::string, bool, std::string> F102(int32_t handle) {
    auto r = Call("F102", client::Request().Int32(handle));
    if (!r.Result()) return {r.ResultText(), false, ""};
    bool found = r.Bool();
    return {r.ResultText(), found, r.Text()};
  }
  // Every name of a listing, cursor run to its end.
  std::vector<std::string> All(const std::string& dir, const std::string& find) {
    std::vector<std::string> names;
    First f = F101(dir, find);
    EXPECT_TRUE(f.result) << f.text;
    if (!f.found) {
      EXPECT_EQ(f.handle, 0);
      EXPECT_EQ(f.name, "");
      return names;
    }
    names.push_back(f.name);
    for (;;) {
      auto [text, found, name] = F102(f.handle);
      EXPECT_EQ(text, "success");
      if (!found) {
        EXPECT_EQ(name, "");
        break;
      }
      names.push_back(name);
    }
    // The cursor is gone once the names ran out.
    EXPECT_EQ(std::get<0>(F102(f.handle)), "Can't find the handle for getting a file information");
    return names;
  }
};

TEST_F(FindTest, Patterns) {
  for (const char* n : {"B", "a", "README.TXT", "a.txt", "[", "~$x.docx"}) Write(dev / "d" / n, "");
  fs::create_directories(dev / "d/sub");
  fs::create_symlink("a", dev / "d/link");
  using V = std::vector<std::string>;
  struct Case {
    std::string find;
    V want;
  };
  const Case cases[] = {
      {"*", {"B", "README.TXT", "[", "a", "a.txt", "link", "sub", "~$x.docx"}},
      {"readme.txt", {"README.TXT"}},
      {"*.TXT", {"README.TXT"}},
      {"*.txt", {"a.txt"}},
      {"[", {"["}},
      {"[ab]", {"a"}},
      {"?", {"B", "[", "a"}},
      {"~$*", {"~$x.docx"}},
      {"nothing*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(All("d", c.find), c.want) << c.find;
}

TEST_F(FindTest, EmptyDirectoryAndErrors) {
  fs::create_directories(dev / "empty");
  EXPECT_EQ(All("empty", "*"), std::vector<std::string>{});
  Write(dev / "file.txt", "x");
  auto f = F101("file.txt", "*");
  EXPECT_FALSE(f.result);
  EXPECT_EQ(f.text, "open " + SP("file.txt") + ": Not a directory");
  EXPECT_EQ(F101("missing", "*").text, "open " + SP("missing") + ": No such file or directory");
  EXPECT_EQ(F101("", "*").text, "Invalid request");
  EXPECT_EQ(F101("empty", "").text, "Invalid request");
  // The device folder itself lists.
  EXPECT_EQ(F101(".", "file.txt").name, "file.txt");
  // F103 of an unknown handle is no error.
  auto r = Call("F103", client::Request().Int32(12345));
  EXPECT_TRUE(r.Result());
  EXPECT_EQ(r.ResultText(), "success");
}

TEST_F(FindTest, SnapshotAndClose) {
  Write(dev / "d/a", "");
  Write(dev / "d/b", "");
  auto f = F101("d", "*");
  ASSERT_TRUE(f.found);
  Write(dev / "d/c", "");  // not in the listing taken before
  fs::remove(dev / "d/b");  // still handed out
  EXPECT_EQ(F102(f.handle), std::make_tuple(std::string("success"), true, std::string("b")));
  EXPECT_EQ(std::get<1>(F102(f.handle)), false);

  f = F101("d", "*");
  EXPECT_TRUE(Call("F103", client::Request().Int32(f.handle)).Result());
  EXPECT_EQ(std::get<0>(F102(f.handle)), "Can't find the handle for getting a file information");
}

TEST_F(FindTest, CursorsOlderThanAMinuteGo) {
  for (const char* n : {"a", "b", "c"}) Write(dev / "d" / n, "");
  auto old = F101("d", "*");
  f.clock.Advance(std::chrono::seconds(59));
  auto young = F101("d", "*");  // the old one is 59 seconds old: kept
  EXPECT_EQ(std::get<2>(F102(old.handle)), "b");
  f.clock.Advance(std::chrono::seconds(2));
  F101("d", "*");  // 61 and 2 seconds old now
  EXPECT_EQ(std::get<0>(F102(old.handle)), "Can't find the handle for getting a file information");
  EXPECT_EQ(std::get<2>(F102(young.handle)), "b");
}

// The timer sweeps old cursors even when no listing follows.
TEST_F(FindTest, TimerSweepsOldCursors) {
  for (int i = 0; i < 150; ++i) Write(dev / "many" / ("f" + std::to_string(1000 + i)), "");
  auto idle = F101("many", "*");
  ASSERT_TRUE(idle.found);
  f.clock.Advance(std::chrono::seconds(30));
  auto fresh = F101("many", "*");
  f.clock.Advance(std::chrono::seconds(31));  // 61 and 31 seconds old
  bool swept = false;
  // Fewer tries than names: the cursor cannot simply run out.
  for (int i = 0; i < 100 && !swept; ++i) {
    swept = std::get<0>(F102(idle.handle)) ==
            "Can't find the handle for getting a file information";
    if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(swept);
  EXPECT_EQ(std::get<0>(F102(fresh.handle)), "success");
}

}  // namespace
}  // namespace orvo
