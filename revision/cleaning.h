// The cleaning task of the revision store.
//
// Every `revision_check_term` seconds a pass walks the revision root. Each
// device folder's tree is cleaned directory by directory, entries in name
// order (so the copies of one file come oldest first):
// - an entry whose status cannot be read is removed;
// - a subdirectory is cleaned, then removed if it is empty;
// - a file whose extension (from its last ".") has 14 characters or fewer
//   is no copy and is removed; one whose time suffix does not parse is kept;
// - a copy older than `revision_max_term` seconds is removed, and so is a
//   copy of a temporary file;
// - of the copies of one file with equal content, the oldest stays and the
//   later ones are removed.
// Content is the file's SHA-256 (cached in the hash cache, read slowly above
// 100000000 bytes), or the target text of a copied symbolic link; links are
// never followed. After each device folder the disk monitor measures again.
// Every file costs a pause of 10 milliseconds, so a pass does not saturate
// the disk.
//
// Time and pauses come from the clock, so tests run passes and the task
// without waiting. A Cleaner is used by one thread at a time, apart from
// Stop, which may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "lumet/clock.h"
#include "lumet/globalprops/globalprops.h"
#include "revision/hashcache.h"

namespace orvo::revision {

struct CleaningSettings {
  int64_t checkTerm = 3600;    // seconds between passes
  int64_t maxTerm = 2592000;   // maximum age of a copy in seconds (30 days)
};
// revision_check_term and revision_max_term; values below 1 give the
// defaults.
CleaningSettings ReadCleaningSettings(const lumet::globalprops::Props& props);

// Copies above this size are hashed with pauses.
inline constexpr int64_t kThrottledHashAbove = 100000000;

// "720h0m0s", "1m30s", "5s".
std::string DurationText(int64_t seconds);
// "512 B", "1.5 KB", "1.5 GB" (binary units).
std::string SizeText(int64_t bytes);

class Cleaner {
 public:
  struct Options {
    std::string revisionRoot;
    lumet::Clock* clock = &lumet::RealClock();
    HashCache* cache = &ProcessHashCache();
    std::function<void()> updateDiskMon;  // may be empty
  };
  explicit Cleaner(Options o) : o_(std::move(o)) {}
  // Stops the task.
  ~Cleaner() { Stop(); }
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  // Starts the endless task on its own thread (once): sleep checkTerm, make
  // a pass, again. A fault ends the task with "recover error, ..." and a
  // stack dump; it is not restarted.
  void Start(CleaningSettings s);
  // Ends the task after the directory it is cleaning (the daemon never does).
  void Stop();
  // One pass over the revision root at the clock's time.
  void Pass(int64_t maxTerm);

 private:
  struct Counts;
  void Cleaning(CleaningSettings s);
  bool Sleep(int64_t seconds);
  void CleanDir(int64_t maxAge, int64_t now, int dir, const std::string& path);
  void CleanFile(int64_t maxAge, int64_t now, int dir, const std::string& name,
                 const struct stat& st, const std::string& path, Counts& c);
  lumet::Result<std::string> ContentHash(int dir, const std::string& name, const struct stat& st,
                                         const std::string& path);

  Options o_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

}  // namespace orvo::revision
