/*
 * Drives the monitor with a fake measurement, so a fill level is just a number set by the test,
 * while properties go to a test database. The plain DiskMon tests work without a database and
 * cover the running figures, the real file-system call and the error texts. The DiskMonDB fixture
 * adds property access and a recorder for raised events, and its tests cover publishing, settings,
 * the background task and the over-limit state. Expected log lines are looked up in the files of
 * one log that the whole process shares.
 */
#include "disk_mon/diskmon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "lumet/log.h"
#include "testsupport/secrets.h"
#include "testsupport/test_database.h"

namespace diskmon {
namespace {

namespace fs = std::filesystem;

// A file system whose figures the test sets.
struct FakeDisk {
  // Atomic because the background task reads these on its own thread while the test changes them.
  // With a total of 1000, one unit of usage is 0.1 percent.
  std::atomic<int64_t> total{1000};
  std::atomic<int64_t> usage{0};
  std::atomic<int> calls{0};
  std::atomic<bool> broken{false};

  // The returned function holds this, so the FakeDisk has to outlive the monitors that use it.
  Measure measure() {
    return [this](const std::string& path) -> lumet::Result<DiskUsage> {
      // Counted before the broken check, so failed measurements count as well.
      ++calls;
      if (broken) return lumet::Status::Errorf("fail to get disk usage, path={}, broken", path);
      return DiskUsage{total, total - usage, usage};
    };
  }
  void At(int64_t used) { usage = used; }
};

// The static initializer sets up the log once, on the first call. The fixture calls this in SetUp
// so that logging is ready before the code under test writes a line.
fs::path LogDir() {
  static fs::path dir = [] {
    fs::path d = testsupport::ScanLogDir(
        (fs::temp_directory_path() / ("orvodiskmon_log_" + std::to_string(::getpid()))).string());
    // Removes what an earlier process with the same id left behind, since Logged would find the
    // old text.
    fs::remove_all(d);
    lumet::InitLog(d.string(), lumet::kLogTraceBit | lumet::kLogInfoBit | lumet::kLogWarnBit, 0,
                   true);
    return d;
  }();
  return dir;
}

// Flushes first, then searches all files of the log directory. A match may stem from an earlier
// test in the same process, so the text should be particular to its case.
bool Logged(const std::string& text) {
  LogDir();
  lumet::FlushLog();
  for (auto& e : fs::recursive_directory_iterator(LogDir())) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
  }
  return false;
}

class ScratchDir {
 public:
  // The name depends on the process alone, so two of these must not be alive at once: the first
  // destructor would delete the directory of the other.
  ScratchDir() : path_(fs::temp_directory_path() / ("orvodiskmon_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(DiskMon, PlusFollowsTheRunningFigure) {
  ScratchDir dir;
  FakeDisk disk;
  // A checkTerm of 0 keeps the background task from starting, so the figures change only through
  // the calls below.
  auto m = NewDiskMon(nullptr, dir.str(), 90, 0, disk.measure());
  ASSERT_TRUE(m.ok()) << m.message();
  DiskMon& mon = **m;
  EXPECT_FALSE(mon.measuring());

  // Nothing to add to before the first measurement.
  EXPECT_TRUE(mon.Plus(5000));
  EXPECT_EQ(mon.figures().Usage, 0);
  EXPECT_EQ(mon.String(), R"({"Total":0,"Usage":0,"Ratio":0})");

  disk.At(899);
  ASSERT_TRUE(mon.checkDiskUsage().ok());
  EXPECT_TRUE(mon.Plus(0));  // 89.9 counts as 89
  // 900 of 1000 is exactly 90, which is no longer below the maximum.
  EXPECT_FALSE(mon.Plus(1));
  EXPECT_EQ(mon.String(), R"({"Total":1000,"Usage":900,"Ratio":90})");
  // The byte that got the answer false is still counted: 900 - 101 = 799, or 79.9 percent.
  EXPECT_TRUE(mon.Plus(-101));
  EXPECT_DOUBLE_EQ(mon.figures().Ratio, 79.9);

  // A measurement replaces every adjustment.
  disk.At(100);
  ASSERT_TRUE(mon.checkDiskUsage().ok());
  EXPECT_EQ(mon.figures().Usage, 100);
  disk.broken = true;
  auto st = mon.checkDiskUsage();
  // The directory appears twice because checkDiskUsage puts its own prefix before the message of
  // the measurement.
  EXPECT_EQ(st.message(), "fail to get disk usage, dir=" + dir.str() +
                              ", fail to get disk usage, path=" + dir.str() + ", broken");
  EXPECT_FALSE(mon.remeasure());
  // Neither failed attempt touched the last good figures.
  EXPECT_EQ(mon.figures().Usage, 100);
}

TEST(DiskMon, MeasuresARealFileSystem) {
  ScratchDir dir;
  auto u = Usage(dir.str());
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_GT(u->Total, 0);
  EXPECT_EQ(u->Usage, u->Total - u->Free);

  auto missing = Usage(dir.str() + "/nope");
  EXPECT_EQ(missing.message(),
            "fail to get disk usage, path=" + dir.str() + "/nope, No such file or directory");
  // The directory check fails before a DiskMon exists, so nothing is measured and no task starts.
  auto m = NewDiskMon(nullptr, dir.str() + "/nope", 90, 60);
  EXPECT_EQ(m.message(), "dir[" + dir.str() + "/nope] not exist, No such file or directory");
}

class DiskMonDB : public ::testing::Test {
 protected:
  void SetUp() override {
    LogDir();
    auto t = testsupport::TestDatabase::Create();
    ASSERT_TRUE(t.ok()) << t.message();
    tdb = std::move(t.value());
  }
  lumet::xsql::DB& db() { return tdb->db(); }
  std::string Prop(const std::string& name) {
    auto r = db().QueryCol("select value from global_props where name = ?", {name});
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  }
  void SetProp(const std::string& name, const std::string& value) {
    ASSERT_TRUE(setGlobalProp(db(), name, value).ok());
  }
  // The recorder and Events share a lock, and Events returns a copy, so a test can compare the
  // list whichever thread raises an event.
  RaiseEvent Recorder() {
    return [this](const std::string& code) {
      std::lock_guard lk(mu);
      events.push_back(code);
    };
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  // A monitor local to a test body is destroyed before these members, and its destructor joins the
  // task, so the task never outlives the database, the disk or the event list.
  std::unique_ptr<testsupport::TestDatabase> tdb;
  ScratchDir dir;
  FakeDisk disk;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(DiskMonDB, MeasurementIsPublished) {
  auto m = NewDiskMon(&db(), dir.str(), 90, 0, disk.measure());
  ASSERT_TRUE(m.ok());
  disk.At(250);
  ASSERT_TRUE((*m)->checkDiskUsage().ok());
  EXPECT_EQ(Prop("storage_total"), "1000");
  EXPECT_EQ(Prop("storage_usage"), "250");
  disk.total = 4000;
  disk.At(3000);
  ASSERT_TRUE((*m)->checkDiskUsage().ok());  // the rows exist now: updated in place
  EXPECT_EQ(Prop("storage_total"), "4000");
  EXPECT_EQ(Prop("storage_usage"), "3000");
  EXPECT_TRUE(Logged("disk usage updated in DB, dir=" + dir.str() +
                     " storage_total=4000 storage_usage=3000"));
}

TEST_F(DiskMonDB, Settings) {
  // Settings as stored and the values they lead to, with checkTerm in seconds although the
  // interval is stored in minutes. In the last case "ninety" and " 70" both read as 0, and "+2"
  // reads as 2 minutes, which gives 120.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    int max, restart;
    int64_t checkTerm;
  };
  const Case cases[] = {
      {"defaults", {}, 90, 70, 3600},
      {"restart above max",
       {{"storage_maximum_rate", "90"}, {"storage_restart_rate", "95"}},
       90,
       90,
       3600},
      {"restart below 1",
       {{"storage_maximum_rate", "80"}, {"storage_restart_rate", "0"}},
       80,
       80,
       3600},
      {"explicit",
       {{"storage_maximum_rate", "95"}, {"storage_restart_rate", "85"}, {"storage_interval", "5"}},
       95,
       85,
       300},
      {"not numbers",
       {{"storage_maximum_rate", "ninety"},
        {"storage_restart_rate", " 70"},
        {"storage_interval", "+2"}},
       0,
       0,
       120},
  };
  // The storage rows are deleted first because a default applies only where a row is missing. Each
  // pass destroys its monitor at the end, which stops the task before the next case changes the
  // rows.
  for (const auto& c : cases) {
    (void)db().Exec("delete from global_props where name like 'storage_%'");
    for (const auto& [k, v] : c.rows) SetProp(k, v);
    SetProp("storage_status", "1");  // left over from an earlier run
    auto m = runDiskMon(db(), dir.str(), Recorder(), disk.measure());
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.message();
    EXPECT_EQ((*m)->diskMaxRatio, c.max) << c.name;
    EXPECT_EQ((*m)->diskRestartRatio, c.restart) << c.name;
    EXPECT_EQ((*m)->mon().checkTerm(), c.checkTerm) << c.name;
    // With a maximum of 0 no task runs, although the interval is valid.
    EXPECT_EQ((*m)->mon().measuring(), c.max >= 1) << c.name;
    EXPECT_EQ(Prop("storage_status"), "0") << c.name;
    // The log line gives the interval in minutes, hence the division by 60.
    EXPECT_TRUE(Logged(fmt::format("diskMaxRatio={} diskRestartRatio={} checkTerm={}", c.max,
                                   c.restart, c.checkTerm / 60)))
        << c.name;
  }
}

TEST_F(DiskMonDB, MeasuringTaskStartsAtOnce) {
  SetProp("storage_interval", "60");
  disk.At(420);
  auto m = runDiskMon(db(), dir.str(), Recorder(), disk.measure());
  ASSERT_TRUE(m.ok());
  // The task publishes from its own thread, so the test polls, sleeping 500 times 10 ms, or 5
  // seconds, at the most.
  for (int i = 0; i < 500 && Prop("storage_usage") != "420"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Prop("storage_usage"), "420");
  EXPECT_EQ(disk.calls, 1);  // the next one is an hour away
  m.value().reset();         // stops the task without waiting for that hour
  EXPECT_EQ(disk.calls, 1);
}

TEST_F(DiskMonDB, MonitorOffChangesNothing) {
  // A maximum of 0 stops both the task and UpdateDiskMon before they measure, which is why the
  // call count stays 0.
  SetProp("storage_maximum_rate", "0");
  auto m = runDiskMon(db(), dir.str(), Recorder(), disk.measure());
  ASSERT_TRUE(m.ok());
  // A level that would cross the default maximum if it were measured.
  disk.At(999);
  (*m)->UpdateDiskMon();
  EXPECT_EQ(disk.calls, 0);
  EXPECT_FALSE((*m)->storageOverLimit());
  EXPECT_FALSE((*m)->diskFull());
  EXPECT_EQ(Prop("storage_status"), "0");
  EXPECT_TRUE(Events().empty());
}

TEST_F(DiskMonDB, UpdateDiskMonHysteresis) {
  // An interval of 0 keeps the task from starting, so each measurement comes from UpdateDiskMon.
  SetProp("storage_interval", "0");
  auto m = runDiskMon(db(), dir.str(), Recorder(), disk.measure());
  ASSERT_TRUE(m.ok());
  Monitor& mon = **m;
  struct Step {
    int64_t usage;
    bool over;
    const char* status;
    // The whole list of events so far, not just those of this step.
    std::vector<std::string> events;
    bool full;
  };
  // Each step starts from the state the one before left, so the order matters. 899 is cut to 89
  // and stays below 90; 950 raises no second event; 750 is over the limit yet not full; 700 equals
  // the restart ratio and does not leave; 699 is cut to 69 and does. The last 750 lies in the same
  // gap as before but is reached from below, so the state stays clear.
  const Step steps[] = {
      {899, false, "0", {}, false},
      {910, true, "1", {"309"}, true},
      {950, true, "1", {"309"}, true},
      {750, true, "1", {"309"}, false},
      {700, true, "1", {"309"}, false},
      {699, false, "0", {"309", "312"}, false},
      {750, false, "0", {"309", "312"}, false},
  };
  for (const auto& s : steps) {
    disk.At(s.usage);
    mon.UpdateDiskMon();
    EXPECT_EQ(mon.storageOverLimit(), s.over) << s.usage;
    EXPECT_EQ(Prop("storage_status"), s.status) << s.usage;
    EXPECT_EQ(Events(), s.events) << s.usage;
    EXPECT_EQ(mon.diskFull(), s.full) << s.usage;
  }
  EXPECT_TRUE(Logged("over disk max ratio, total=1000 usage=910 ratio=91.000% max_ratio=90"));
  EXPECT_TRUE(
      Logged("over disk restart ratio, total=1000 usage=750 ratio=75.000% restart_ratio=70"));
  EXPECT_TRUE(Logged("updated storage_status=1 into global_props"));
}

}  // namespace
}  // namespace diskmon
