// The storage gate over a disk whose fill level the test sets: thresholds,
// hysteresis, storage_status and events 309/312.
#include <gtest/gtest.h>

#include "disk_mon/diskmon.h"
#include "orvoserver/fileops.h"
#include "orvoserver/services.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"

namespace orvo {
namespace {

// Gives a test a Server whose monitored disk is just two numbers, total and used, so a fill level
// can be set exactly. Tests set the properties they need before calling Start.
class StorageGate : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestLogDir();
    ASSERT_TRUE(f.ok());
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("orvo_gate_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    f.server.cfg.server.service_path = dir.string();
  }
  void TearDown() override {
    // The monitor goes first, because its callbacks use this fixture and the directory it watches
    // is removed next.
    f.server.diskMon.reset();
    std::filesystem::remove_all(dir);
  }
  void SetProp(const std::string& name, const std::string& value) {
    ASSERT_TRUE(diskmon::setGlobalProp(f.db->db(), name, value).ok());
  }
  std::string Prop(const std::string& name) {
    auto r = f.db->db().QueryCol("select value from global_props where name = ?", {name});
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  }
  // The monitor as start-up makes it, over the fake disk, measured once.
  diskmon::Monitor& Start() {
    auto m = diskmon::runDiskMon(
        *f.server.db, dir.string(),
        [this](const std::string& code) { f.server.events->raiseServerEvent(code, {}); },
        [this](const std::string&) -> lumet::Result<diskmon::DiskUsage> {
          // The fields are read at each call, so a test changes the disk by assigning used and
          // measuring again.
          return diskmon::DiskUsage{total, total - used, used};
        });
    EXPECT_TRUE(m.ok()) << m.message();
    f.server.diskMon = std::move(m.value());
    EXPECT_TRUE(f.server.diskMon->mon().checkDiskUsage().ok());
    return *f.server.diskMon;
  }

  testing::ServerFixture f;
  std::filesystem::path dir;
  int64_t total = 10000;
  int64_t used = 0;
};

TEST_F(StorageGate, ThresholdsAndHysteresis) {
  SetProp("storage_interval", "0");  // the test measures
  used = 8990;
  diskmon::Monitor& mon = Start();
  struct Step {
    int64_t measure;  // -1: keep the running figure
    int64_t delta;
    bool allowed;
    std::string error;
    const char* status;
    std::vector<std::string> events;
  };
  // Each step starts from what the last one left, with a maximum of 90 and a restart ratio of 70.
  // Adding 10 to 8990 gives 9000, exactly 90 %, and reaching the limit is enough to close the
  // gate. Going back to 89.9 % or down to 75 % doesn't reopen it, but 69.9 % does. After that,
  // 6990 + 2000 = 8990 passes again.
  const Step steps[] = {
      {-1, 0, true, "", "0", {}},  // 89.9 % counts as 89
      {-1,
       10,
       false,
       "over disk max ratio, total=10000 usage=9000 ratio=90.000% max_ratio=90",
       "1",
       {"309"}},
      {-1,
       -10,
       false,
       "over disk restart ratio, total=10000 usage=8990 ratio=89.900% restart_ratio=70",
       "1",
       {"309"}},
      {7500,
       0,
       false,
       "over disk restart ratio, total=10000 usage=7500 ratio=75.000% restart_ratio=70",
       "1",
       {"309"}},
      {6990, 0, true, "", "0", {"309", "312"}},   // 69.9 %: reopens and passes
      {-1, 2000, true, "", "0", {"309", "312"}},  // 89.9 % again
      {-1,
       10,
       false,
       "over disk max ratio, total=10000 usage=9000 ratio=90.000% max_ratio=90",
       "1",
       {"309", "312", "309"}},
  };
  for (const auto& s : steps) {
    if (s.measure >= 0) {
      used = s.measure;
      ASSERT_TRUE(mon.mon().checkDiskUsage().ok());
    }
    // The delta is added before the decision, and a refusal doesn't take it back, so the refused
    // second step leaves the usage at 9000.
    auto [allowed, error] = isWritable(f.server, s.delta);
    EXPECT_EQ(allowed, s.allowed) << s.delta << " " << error;
    EXPECT_EQ(error, s.error);
    EXPECT_EQ(Prop("storage_status"), s.status);
    // The list grows over the whole run: closing adds 309 and reopening adds 312, while refusals
    // at a gate already closed add nothing.
    EXPECT_EQ(testing::EventCodes(f.db->db()), s.events);
  }
  // What a refused caller gives back.
  storageTakeBack(f.server, 10);
  // The last refused step left 9000, and taking its 10 back gives 8990.
  EXPECT_EQ(mon.mon().figures().Usage, 8990);
}

TEST_F(StorageGate, OffWithoutAMaximum) {
  // A maximum of 0 switches the gate off: isWritable returns before it counts the delta, so even
  // 1000000 on a disk of 10000 passes.
  SetProp("storage_maximum_rate", "0");
  used = 9999;
  diskmon::Monitor& mon = Start();
  for (int64_t delta : {0, 1, 1000000}) EXPECT_TRUE(isWritable(f.server, delta).first);
  mon.UpdateDiskMon();
  EXPECT_EQ(Prop("storage_status"), "0");
  EXPECT_TRUE(testing::EventCodes(f.db->db()).empty());

  f.server.diskMon.reset();  // no monitor at all: open as well
  EXPECT_TRUE(isWritable(f.server, 1).first);
}

TEST_F(StorageGate, StartUpWiresTheMonitor) {
  SetProp("storage_interval", "0");
  ASSERT_TRUE(startDiskMonitor(f.server).ok());
  ASSERT_NE(f.server.diskMon, nullptr);
  EXPECT_EQ(f.server.diskMon->diskMaxRatio, 90);
  EXPECT_EQ(f.server.diskMon->diskRestartRatio, 70);
  EXPECT_EQ(f.server.diskMon->mon().dir(), dir.string());
  ASSERT_TRUE(f.server.diskMon->mon().checkDiskUsage().ok());  // the real volume
  // How full the real volume is can't be known here, so the two answers are only compared with
  // each other.
  EXPECT_EQ(f.server.storeFull(), f.server.diskMon->diskFull());

  // Start-up of the monitor fails on a missing directory, which is why Main creates the service
  // path first.
  f.server.cfg.server.service_path = (dir / "missing").string();
  auto st = startDiskMonitor(f.server);
  EXPECT_EQ(st.message(),
            "dir[" + (dir / "missing").string() + "] not exist, No such file or directory");
}

}  // namespace
}  // namespace orvo
