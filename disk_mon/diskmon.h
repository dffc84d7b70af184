// The disk monitor: how full the file system of the service root is, and the
// over-limit state behind the storage gate.
//
// DiskMon keeps a running figure of the bytes in use: each measurement sets
// it, and file transactions adjust it (Plus) as they store data, so the gate
// needs no file-system call per write. Monitor holds the process-wide
// thresholds (`diskMaxRatio`, `diskRestartRatio`) and the over-limit flag
// `storageOverLimit`, with the two transitions that the storage gate and
// UpdateDiskMon share: entering the state writes storage_status "1" and
// raises event 309, leaving it writes "0" and raises 312.
//
// The measurement is a seam (Measure) so tests set any fill level without
// filling a disk. Every operation is safe from any thread: the figures are
// guarded by DiskMon's lock; the thresholds never change after start; the
// flag is an atomic without a lock around the transitions, so two callers
// that cross a threshold together may both raise the event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace diskmon {

// A measurement of one file system, in bytes.
struct DiskUsage {
  int64_t Total = 0;  // block count times block size
  int64_t Free = 0;   // all free blocks (not only those for unprivileged users)
  int64_t Usage = 0;  // Total - Free
};

// Measures the file system that holds the path; the error is "fail to get
// disk usage, path=<path>, <cause>".
lumet::Result<DiskUsage> Usage(const std::string& path);

using Measure = std::function<lumet::Result<DiskUsage>(const std::string& path)>;

// Writes a global property with an insert that updates an existing row.
lumet::Status setGlobalProp(lumet::xsql::Querier& db, const std::string& name,
                            const std::string& value);

class DiskMon {
 public:
  struct Figures {
    int64_t Total = 0;
    int64_t Usage = 0;
    double Ratio = 0;  // Usage * 100 / Total; 0 before the first measurement
  };

  // Stops the measuring task (the daemon never does; tests and shutdown do).
  ~DiskMon();
  DiskMon(const DiskMon&) = delete;
  DiskMon& operator=(const DiskMon&) = delete;

  // Adds a signed byte count to the usage figure; whether the ratio, cut to
  // an integer, is still below the maximum ratio. Before the first
  // measurement (Total below 1) it changes nothing and answers true.
  bool Plus(int64_t delta);
  // {"Total":..,"Usage":..,"Ratio":..}
  std::string String() const;
  Figures figures() const;

  // One measurement: sets the figures (dropping every Plus since the last
  // one) and writes storage_total and storage_usage.
  lumet::Status checkDiskUsage();
  // Sets the figures from a fresh measurement without writing anything;
  // false when the measurement failed (the figures are kept).
  bool remeasure();

  const std::string& dir() const { return dir_; }
  int maxRatio() const { return maxRatio_; }
  int64_t checkTerm() const { return checkTerm_; }  // seconds
  bool measuring() const { return task_.joinable(); }

 private:
  friend lumet::Result<std::unique_ptr<DiskMon>> NewDiskMon(lumet::xsql::Querier* db,
                                                            const std::string& dir, int maxRatio,
                                                            int64_t checkTerm, Measure measure);
  DiskMon(lumet::xsql::Querier* db, std::string dir, int maxRatio, int64_t checkTerm,
          Measure measure);
  void set(const DiskUsage& u);
  void goCheckDiskUsage();

  lumet::xsql::Querier* db_;
  const std::string dir_;
  const int maxRatio_;
  const int64_t checkTerm_;
  const Measure measure_;

  mutable std::mutex lock_;  // guards Total_, Usage_, Ratio_
  int64_t Total_ = 0;
  int64_t Usage_ = 0;
  double Ratio_ = 0;

  std::mutex stopMutex_;  // guards stopCheck_
  std::condition_variable stopWake_;
  bool stopCheck_ = false;
  std::thread task_;
};

// A monitor of `dir` (which must exist, else "dir[<dir>] not exist,
// <cause>"). The measuring task starts, measuring at once and then every
// checkTerm seconds, when maxRatio and checkTerm are both at least 1.
lumet::Result<std::unique_ptr<DiskMon>> NewDiskMon(lumet::xsql::Querier* db, const std::string& dir,
                                                   int maxRatio, int64_t checkTerm,
                                                   Measure measure = Usage);

// Raises an audit event under the server's own identity, without detail.
using RaiseEvent = std::function<void(const std::string& code)>;

class Monitor {
 public:
  Monitor(lumet::xsql::Querier& db, RaiseEvent raise, int diskMaxRatio, int diskRestartRatio,
          std::unique_ptr<DiskMon> mon);

  // Percentages; a maximum below 1 switches the gate off.
  const int diskMaxRatio;
  const int diskRestartRatio;

  DiskMon& mon() { return *mon_; }
  bool storageOverLimit() const { return storageOverLimit_; }

  // Sets the flag, storage_status "1" and raises "309".
  void enterOverLimit();
  // storage_status "0", raises "312" and clears the flag.
  void leaveOverLimit();

  // Measures again and re-evaluates the over-limit state (the revision store
  // calls it after freeing space).
  void UpdateDiskMon();

  // Whether the store counts as full for a registering client: a maximum of
  // at least 1 and the current ratio, cut to an integer, at or above it.
  bool diskFull() const;

 private:
  void setStatus(const char* value);

  lumet::xsql::Querier& db_;
  RaiseEvent raise_;
  std::unique_ptr<DiskMon> mon_;
  std::atomic<bool> storageOverLimit_{false};
};

// Start-up of the monitor: reads storage_maximum_rate (default 90),
// storage_restart_rate (default 70; below 1 or above the maximum gives the
// maximum) and storage_interval (minutes, default 60) from global_props,
// writes storage_status "0" and makes the monitor of `servicePath`.
lumet::Result<std::unique_ptr<Monitor>> runDiskMon(lumet::xsql::Querier& db,
                                                   const std::string& servicePath, RaiseEvent raise,
                                                   Measure measure = Usage);

// "over disk max ratio, total=.. usage=.. ratio=..% max_ratio=.." and the
// restart-ratio form, shared with the storage gate.
std::string OverMaxRatioText(const DiskMon::Figures& f, int maxRatio);
std::string OverRestartRatioText(const DiskMon::Figures& f, int restartRatio);

}  // namespace diskmon
