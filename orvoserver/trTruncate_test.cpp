// Length changes by path (S103, TRCT) through the client library over real
// sockets: cuts and zero-filled extensions, the application gates, revision
// copies, and TRCT's storage gate over a disk whose fill level the test sets.
#include <sys/stat.h>

#include "client/files.h"
#include "disk_mon/diskmon.h"
#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class LengthTest : public MetaTest {
 protected:
  void TearDown() override {
    f.server.diskMon.reset();
    MetaTest::TearDown();
  }
  client::Files As(const std::string& process) {
    return client::Files(*c, sid, {process, testing::kAppHash});
  }
  // S103 or TRCT as the process.
  lumet::Status Change(const std::string& code, const std::string& path, int64_t length,
                       const std::string& process = "rwapp") {
    client::Files files = As(process);
    return code == "S103" ? files.SetEndOfFile(path, length) : files.Truncate(path, length);
  }
  // The storage gate over a fake disk of `total` bytes with `used` in use.
  diskmon::Monitor& StartGate(int64_t total, int64_t used) {
    EXPECT_TRUE(diskmon::setGlobalProp(f.db->db(), "storage_interval", "0").ok());
    auto m = diskmon::runDiskMon(
        *f.server.db, store.string(), [](const std::string&) {},
        [=](const std::string&) -> lumet::Result<diskmon::DiskUsage> {
          return diskmon::DiskUsage{total, total - used, used};
        });
    EXPECT_TRUE(m.ok()) << m.message();
    f.server.diskMon = std::move(m.value());
    EXPECT_TRUE(f.server.diskMon->mon().checkDiskUsage().ok());
    return *f.server.diskMon;
  }
};

TEST_F(LengthTest, CutsAndZeroFilledExtensions) {
  struct Case {
    const char* code;
    std::string before;
    int64_t length;
    std::string after;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"S103", "hello world", 5, "hello"},
      {"S103", "hello", 12, "hello\0\0\0\0\0\0\0"s},
      {"S103", "hello", 0, ""},
      {"S103", "", 3, "\0\0\0"s},
      {"TRCT", "hello world", 5, "hello"},
      {"TRCT", "hello", 12, "hello\0\0\0\0\0\0\0"s},
      {"TRCT", "hello", 0, ""},
      {"TRCT", "abc", 3, "abc"},
  };
  for (const auto& k : cases) {
    Write(dev / "f.bin", k.before);
    auto st = Change(k.code, "f.bin", k.length);
    EXPECT_TRUE(st.ok()) << k.code << " " << k.length << ": " << st.message();
    EXPECT_EQ(Read(dev / "f.bin"), k.after) << k.code << " " << k.length;
  }
  EXPECT_TRUE(revisions.offered.empty());

  // Both halves of S103's length count: past 4 GiB (a sparse file), and back.
  Write(dev / "big.bin", "xyz");
  const int64_t huge = (int64_t{1} << 32) + 7;
  ASSERT_TRUE(Change("S103", "big.bin", huge).ok());
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dev / "big.bin")), huge);
  ASSERT_TRUE(Change("S103", "big.bin", 2).ok());
  EXPECT_EQ(Read(dev / "big.bin"), "xy");

  // TRCT answers its own result value as well.
  auto r = Call("TRCT", client::Request().Text("big.bin").Int64(1).Text(testing::kAppHash).Text(
                            "rwapp"));
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(r.Int(), 0);
  r = Call("TRCT", client::Request().Text("none.bin").Int64(1).Text(testing::kAppHash).Text(
                       "rwapp"));
  EXPECT_EQ(r.ResultText(), "Can't access the file");
  EXPECT_EQ(r.Int(), -1);
}

TEST_F(LengthTest, RefusalsLeaveTheFileAlone) {
  Write(dev / "keep.txt", "keep me");
  struct Case {
    const char* code;
    std::string path;
    int64_t length;
    std::string process;
    std::string text;
  };
  const Case cases[] = {
      {"S103", "keep.txt", 2, "aoapp",
       "fail to set end of file '" + SP("keep.txt") + "', not allowed app[aoapp]"},
      {"S103", "keep.txt", 20, "stranger",
       "fail to set end of file '" + SP("keep.txt") + "', not allowed app[stranger]"},
      {"TRCT", "keep.txt", 2, "aoapp",
       "fail to truncate a file '" + SP("keep.txt") + "', not allowed app[aoapp]"},
      {"TRCT", "keep.txt", 20, "stranger",
       "fail to truncate a file '" + SP("keep.txt") + "', not allowed app[stranger]"},
      {"S103", "missing.txt", 2, "rwapp", "Can't access the file"},
      {"S103", "", 2, "rwapp", "Invalid request"},
      {"TRCT", "", 2, "rwapp", "Invalid request"},
      {"TRCT", "keep.txt", -1, "rwapp", "Invalid request"},
      {"S103", "../keep.txt", 2, "rwapp", "Invalid request"},
  };
  for (const auto& k : cases) {
    auto st = Change(k.code, k.path, k.length, k.process);
    EXPECT_EQ(st.message(), k.text) << k.code << " " << k.path << " " << k.process;
  }
  EXPECT_EQ(Read(dev / "keep.txt"), "keep me");
  EXPECT_FALSE(Exists(dev / "missing.txt"));
  EXPECT_TRUE(revisions.offered.empty());
}

TEST_F(LengthTest, RevisionFoldersKeepTheContentBeforeTheChange) {
  for (const char* code : {"S103", "TRCT"}) {
    revisions.offered.clear();
    Write(dev / "doc.txt", "version one");
    ASSERT_TRUE(Change(code, "doc.txt", 7, "rwvapp").ok()) << code;
    EXPECT_EQ(revisions.offered, std::vector<std::string>{SP("doc.txt") + "=version one"})
        << code;
    EXPECT_EQ(revisions.revisionRoot, (root / "rev").string());
    EXPECT_EQ(Read(dev / "doc.txt"), "version");
  }
}

TEST_F(LengthTest, TruncateGoesThroughTheStorageGate) {
  const std::string data(300000, 'd');
  Write(dev / "big.bin", data);
  diskmon::Monitor& gate = StartGate(1000000, 850000);

  // Growth that would fill the disk past its maximum is refused, and the
  // figure is what it was.
  auto st = Change("TRCT", "big.bin", 400000);
  EXPECT_EQ(st.message(), "fail to truncate a file '" + SP("big.bin") +
                              "', over disk max ratio, total=1000000 usage=950000 "
                              "ratio=95.000% max_ratio=90");
  EXPECT_EQ(gate.mon().figures().Usage, 850000);
  EXPECT_TRUE(gate.storageOverLimit());
  EXPECT_EQ(fs::file_size(dev / "big.bin"), data.size());

  // A small growth stays refused while the gate is closed.
  st = Change("TRCT", "big.bin", 300001);
  EXPECT_EQ(st.message().rfind("fail to truncate a file '" + SP("big.bin") +
                                   "', over disk restart ratio, ",
                               0),
            0u)
      << st.message();
  EXPECT_EQ(gate.mon().figures().Usage, 850000);

  // S103 passes no gate at all.
  Write(dev / "s.bin", "s");
  EXPECT_TRUE(Change("S103", "s.bin", 10).ok());
  EXPECT_EQ(gate.mon().figures().Usage, 850000);

  // Cutting the big file to nothing gives its bytes back and reopens.
  st = Change("TRCT", "big.bin", 0);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(fs::file_size(dev / "big.bin"), 0u);
  EXPECT_EQ(gate.mon().figures().Usage, 550000);
  EXPECT_FALSE(gate.storageOverLimit());
  st = Change("TRCT", "big.bin", 1000);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(gate.mon().figures().Usage, 551000);
  EXPECT_EQ(Read(dev / "big.bin"), std::string(1000, '\0'));
}

}  // namespace
}  // namespace orvo
