/*
 * Measures how full a file system is, keeps that figure current between measurements and derives
 * an over-limit state from two thresholds. runDiskMon reads the settings, resets the stored status
 * and builds a Monitor around a DiskMon, whose background task measures and publishes at a fixed
 * interval. That task only refreshes the figures; the over-limit state changes when a caller uses
 * UpdateDiskMon, enterOverLimit or leaveOverLimit. The figures and the stop flag have separate
 * locks, and neither is held during a measurement or a database write.
 */
#include "disk_mon/diskmon.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "lumet/log.h"

namespace diskmon {

lumet::Result<DiskUsage> Usage(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0)
    return lumet::Status::Errorf("fail to get disk usage, path={}, {}", path, std::strerror(errno));
  DiskUsage u;
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0. With 4096-byte units,
  // 1000 blocks and 250 free, Total is 4096000 and Usage 3072000.
  const auto block = static_cast<int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
  u.Total = static_cast<int64_t>(fs.f_blocks) * block;
  u.Free = static_cast<int64_t>(fs.f_bfree) * block;
  u.Usage = u.Total - u.Free;
  return u;
}

lumet::Status setGlobalProp(lumet::xsql::Querier& db, const std::string& name,
                            const std::string& value) {
  // A single statement inserts or updates, so there is no gap between looking for the row and
  // writing it. It needs a unique key on name.
  auto r = db.Exec(
      "insert into global_props (name, value) values (?, ?)"
      " on duplicate key update value = values(value)",
      {name, value});
  return r.ok() ? lumet::Status::OK() : r.status();
}

std::string OverMaxRatioText(const DiskMon::Figures& f, int maxRatio) {
  return fmt::format("over disk max ratio, total={} usage={} ratio={:.3f}% max_ratio={}", f.Total,
                     f.Usage, f.Ratio, maxRatio);
}

std::string OverRestartRatioText(const DiskMon::Figures& f, int restartRatio) {
  return fmt::format("over disk restart ratio, total={} usage={} ratio={:.3f}% restart_ratio={}",
                     f.Total, f.Usage, f.Ratio, restartRatio);
}

// ---- DiskMon ----

DiskMon::DiskMon(lumet::xsql::Querier* db, std::string dir, int maxRatio, int64_t checkTerm,
                 Measure measure)
    : db_(db),
      dir_(std::move(dir)),
      maxRatio_(maxRatio),
      checkTerm_(checkTerm),
      measure_(measure ? std::move(measure) : Measure(Usage)) {}

// The flag is set under the mutex so that the task cannot miss it between testing the flag and
// going to sleep. The join waits for a measurement in progress, because the task uses the members
// until it returns.
DiskMon::~DiskMon() {
  {
    std::lock_guard lk(stopMutex_);
    stopCheck_ = true;
  }
  stopWake_.notify_all();
  if (task_.joinable()) task_.join();
}

// The ratio is computed anew from the whole byte counts, so rounding errors do not add up. With
// Total 1000, a Usage of 899 is 89.9, cut to 89 and below 90; one more byte gives 90 and false.
// The delta stays counted even when the answer is false, until a negative delta or the next
// measurement takes it out.
bool DiskMon::Plus(int64_t delta) {
  std::lock_guard lk(lock_);
  if (Total_ < 1) return true;
  Usage_ += delta;
  Ratio_ = static_cast<double>(Usage_) * 100 / static_cast<double>(Total_);
  return static_cast<int64_t>(Ratio_) < maxRatio_;
}

std::string DiskMon::String() const {
  // One copy under the lock makes the three numbers belong together and leaves the formatting
  // outside it.
  Figures f = figures();
  return fmt::format(R"({{"Total":{},"Usage":{},"Ratio":{}}})", f.Total, f.Usage, f.Ratio);
}

DiskMon::Figures DiskMon::figures() const {
  std::lock_guard lk(lock_);
  return {Total_, Usage_, Ratio_};
}

void DiskMon::set(const DiskUsage& u) {
  std::lock_guard lk(lock_);
  Total_ = u.Total;
  Usage_ = u.Usage;
  // Avoids dividing by zero when a file system reports no blocks.
  Ratio_ = Total_ > 0 ? static_cast<double>(Usage_) * 100 / static_cast<double>(Total_) : 0;
}

bool DiskMon::remeasure() {
  // Measured before the lock is taken, so a slow file system does not hold up Plus or figures.
  auto u = measure_(dir_);
  if (!u.ok()) return false;
  set(*u);
  return true;
}

// Only a failed measurement is an error. The figures are set before the database is touched, and a
// property that cannot be written is logged while the result stays OK. A null db_ leaves out the
// writes.
lumet::Status DiskMon::checkDiskUsage() {
  auto u = measure_(dir_);
  if (!u.ok())
    return lumet::Status::Errorf("fail to get disk usage, dir={}, {}", dir_, u.message());
  set(*u);
  if (db_) {
    if (auto st = setGlobalProp(*db_, "storage_total", std::to_string(u->Total)); !st.ok())
      lumet::Info("fail to set storage_total={} into global_props, {}", u->Total, st.message());
    if (auto st = setGlobalProp(*db_, "storage_usage", std::to_string(u->Usage)); !st.ok())
      lumet::Info("fail to set storage_usage={} into global_props, {}", u->Usage, st.message());
  }
  lumet::Info("disk usage updated in DB, dir={} storage_total={} storage_usage={}", dir_, u->Total,
              u->Usage);
  return lumet::Status::OK();
}

void DiskMon::goCheckDiskUsage() {
  std::unique_lock lk(stopMutex_);
  while (!stopCheck_) {
    // Measuring without the mutex lets the destructor set the flag at once, whatever the disk or
    // the database is doing.
    lk.unlock();
    if (auto st = checkDiskUsage(); !st.ok())
      lumet::Info("fail to check disk usage, {}", st.message());
    else
      lumet::Info("check disk usage is done, {}", String());
    lk.lock();
    // The condition is tested before sleeping too, so a stop requested during the measurement ends
    // the loop without waiting out checkTerm_ seconds.
    stopWake_.wait_for(lk, std::chrono::seconds(checkTerm_), [this] { return stopCheck_; });
  }
}

lumet::Result<std::unique_ptr<DiskMon>> NewDiskMon(lumet::xsql::Querier* db, const std::string& dir,
                                                   int maxRatio, int64_t checkTerm,
                                                   Measure measure) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return lumet::Status::Errorf("dir[{}] not exist, {}", dir, std::strerror(errno));
  // The constructor is private and open to this friend, so make_unique cannot call it.
  std::unique_ptr<DiskMon> m(new DiskMon(db, dir, maxRatio, checkTerm, std::move(measure)));
  // The task starts once the object is complete. It holds the raw pointer, which stays valid when
  // the unique_ptr is moved, and the destructor joins the task.
  if (maxRatio >= 1 && checkTerm >= 1)
    m->task_ = std::thread([p = m.get()] { p->goCheckDiskUsage(); });
  return m;
}

// ---- Monitor ----

Monitor::Monitor(lumet::xsql::Querier& db, RaiseEvent raise, int maxRatio, int restartRatio,
                 std::unique_ptr<DiskMon> mon)
    : diskMaxRatio(maxRatio),
      diskRestartRatio(restartRatio),
      db_(db),
      raise_(std::move(raise)),
      mon_(std::move(mon)) {}

// A failed write is only logged; the calling transition goes on with its flag and its event.
void Monitor::setStatus(const char* value) {
  if (auto st = setGlobalProp(db_, "storage_status", value); !st.ok())
    lumet::Error("fail to set storage_status={} into global_props, {}", value, st.message());
  else
    lumet::Info("updated storage_status={} into global_props", value);
}

// The flag rises before the write and the event, and leaveOverLimit lowers it after them, so
// storageOverLimit answers true throughout both transitions.
void Monitor::enterOverLimit() {
  storageOverLimit_ = true;
  setStatus("1");
  if (raise_) raise_("309");
}

void Monitor::leaveOverLimit() {
  setStatus("0");
  if (raise_) raise_("312");
  storageOverLimit_ = false;
}

// The gap between the thresholds keeps the state from flickering. With 90 and 70, a ratio of 91
// enters it, 75 and exactly 70 keep it, 69 leaves it, and 75 on the way up again changes nothing.
// A failed measurement changes nothing either.
void Monitor::UpdateDiskMon() {
  if (diskMaxRatio < 1) return;
  if (!mon_->remeasure()) return;
  DiskMon::Figures f = mon_->figures();
  const auto r = static_cast<int64_t>(f.Ratio);
  if (storageOverLimit_) {
    // runDiskMon keeps the restart ratio at or below the maximum; the extra test against the
    // maximum matters for a Monitor constructed with other values.
    if (r < diskMaxRatio && r < diskRestartRatio)
      leaveOverLimit();
    else if (r >= diskRestartRatio && r < diskMaxRatio)
      lumet::Info("{}", OverRestartRatioText(f, diskRestartRatio));
    return;
  }
  if (r >= diskMaxRatio) {
    lumet::Info("{}", OverMaxRatioText(f, diskMaxRatio));
    enterOverLimit();
  }
}

// Uses the running figures, including bytes added by Plus, and not the flag: at 75 percent in the
// over-limit state the answer is false.
bool Monitor::diskFull() const {
  return diskMaxRatio >= 1 && static_cast<int64_t>(mon_->figures().Ratio) >= diskMaxRatio;
}

// ---- runDiskMon ----

namespace {

// Go's Atoi: an optional sign and decimal digits, nothing else; anything
// else (or a value out of range) gives 0.
int Atoi(const std::string& s) {
  std::string_view v = s;
  // from_chars takes a minus sign but no plus, so one plus is removed here: "+2" gives 2, while
  // "++2" gives 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return 0;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number has to reach the end of the text, so "70%" gives 0; " 70" does too, since
  // from_chars skips no blanks.
  if (ec != std::errc() || end != v.data() + v.size() || n < INT_MIN || n > INT_MAX) return 0;
  return static_cast<int>(n);
}

lumet::Result<std::string> ReadSetting(lumet::xsql::Querier& db, const std::string& name,
                                       const std::string& dflt) {
  auto r = db.QueryCol("select value from global_props where name = ?", {name});
  if (!r.ok())
    return lumet::Status::Errorf("fail to get {} from global_props, {}", name, r.message());
  // The default stands in for a missing row only. An empty value is returned as it is and becomes
  // 0 in Atoi.
  if (!r->valid()) return dflt;
  return (*r)[0].String();
}

}  // namespace

// The background task and the Monitor both keep using db, so it has to outlive the returned
// object.
lumet::Result<std::unique_ptr<Monitor>> runDiskMon(lumet::xsql::Querier& db,
                                                   const std::string& servicePath, RaiseEvent raise,
                                                   Measure measure) {
  auto maxText = ReadSetting(db, "storage_maximum_rate", "90");
  if (!maxText.ok()) return maxText.status();
  auto restartText = ReadSetting(db, "storage_restart_rate", "70");
  if (!restartText.ok()) return restartText.status();
  auto intervalText = ReadSetting(db, "storage_interval", "60");
  if (!intervalText.ok()) return intervalText.status();
  // A new Monitor starts with its flag down, so a "1" from an earlier run must not remain.
  if (auto st = setGlobalProp(db, "storage_status", "0"); !st.ok())
    return st.Wrap("fail to set storage_status into global_props");

  const int maxRatio = Atoi(*maxText);
  int restartRatio = Atoi(*restartText);
  // A restart ratio of 95 with a maximum of 90 becomes 90. With a maximum of 0 this ends at 0 or
  // below, and the monitor is off.
  if (restartRatio < 1 || restartRatio > maxRatio) restartRatio = maxRatio;
  const int interval = Atoi(*intervalText);
  lumet::Info("diskMaxRatio={} diskRestartRatio={} checkTerm={}", maxRatio, restartRatio, interval);

  // Minutes to seconds; widening before the multiplication keeps a large setting from overflowing
  // int.
  auto mon = NewDiskMon(&db, servicePath, maxRatio, int64_t{interval} * 60, std::move(measure));
  if (!mon.ok()) return mon.status();
  return std::make_unique<Monitor>(db, std::move(raise), maxRatio, restartRatio,
                                   std::move(mon.value()));
}

}  // namespace diskmon
