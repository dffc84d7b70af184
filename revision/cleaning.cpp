/*
 * Thins out the stored revision copies from a background thread. Start launches Cleaning, which
 * alternates Sleep and Pass until Stop sets the flag and joins. Pass hands each device folder to
 * CleanDir, which walks it depth first and leaves the verdict on each file to CleanFile: first by
 * the time stamp in its name, then by its content hash. Folders are opened relative to their
 * parent's descriptor and links are not followed, so the walk stays below the revision root.
 * Hashes go through a cache that outlives the single pass.
 */
#include "revision/cleaning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "lumet/errors.h"
#include "lumet/log.h"
#include "orvoserver/beneath.h"
#include "orvoserver/fileops.h"
#include "revision/tree.h"

namespace orvo::revision {

namespace {

using namespace std::chrono_literals;

// ".YYYYMMDDhhmmss" as local time, validated like a calendar date.
lumet::Result<time_t> ParseStampTime(const std::string& text) {
  auto bad = [&] {
    return lumet::Status::Errorf("cannot parse \"{}\" as \".YYYYMMDDhhmmss\"", text);
  };
  if (text.size() != 15 || text[0] != '.') return bad();
  // With digits alone past the dot, the stoi calls below cannot throw.
  for (size_t i = 1; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return bad();
  auto num = [&](size_t at, size_t len) { return std::stoi(text.substr(at, len)); };
  tm t{};
  // In ".20240229133005" the year is at 1, the month at 5, the day at 7 and the time from 9 on.
  int year = num(1, 4), month = num(5, 2), day = num(7, 2);
  t.tm_hour = num(9, 2);
  t.tm_min = num(11, 2);
  t.tm_sec = num(13, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // mktime would quietly turn 31 April into 1 May, so such dates are refused first. The month is
  // tested before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 59)
    return bad();
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // Lets mktime work out whether daylight saving time applied at that moment.
  t.tm_isdst = -1;
  return ::mktime(&t);
}

std::string LocalTimeText(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return buf;
}

std::string SysText(int err) { return std::strerror(err); }

// unlink, or rmdir for a directory.
bool RemoveEntry(int dir, const std::string& name, std::string& why) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
  // Linux answers EISDIR when unlink meets a directory. The second call removes only an empty one,
  // so a folder with content stays and why tells the reason.
  if (errno == EISDIR && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return true;
  why = SysText(errno);
  return false;
}

}  // namespace

CleaningSettings ReadCleaningSettings(const lumet::globalprops::Props& props) {
  CleaningSettings s;
  int64_t check = props.Int64Ex("revision_check_term", s.checkTerm);
  int64_t max = props.Int64Ex("revision_max_term", s.maxTerm);
  // Values below 1 keep the default: a check term of 0 would run passes without a pause, and a
  // maximum of 0 would drop copies after one second.
  if (check >= 1) s.checkTerm = check;
  if (max >= 1) s.maxTerm = max;
  return s;
}

std::string DurationText(int64_t seconds) {
  // 3725 seconds give 1 hour, 125 / 60 = 2 minutes and 5 seconds, "1h2m5s". Lower units are kept
  // at zero, as in "1m0s".
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string SizeText(int64_t bytes) {
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // 1536 becomes "1.5 KB"; the bound on u keeps anything larger than PB in PB.
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

// Made anew for each folder, so duplicates are sought only within one folder, not across the tree.
struct Cleaner::Counts {
  int dirs = 0;
  int files = 0;
  // The contents already kept in this directory, per copied file: a copy
  // is only a duplicate of an older copy of the same file, so every file
  // keeps copies that R904 can put back under its own name.
  std::unordered_set<std::string> kept;
};

void Cleaner::Start(CleaningSettings s) {
  // A thread that has ended by itself stays joinable, so a new Start takes effect only after Stop.
  if (task_.joinable()) return;
  stop_ = false;
  task_ = std::thread([this, s] { Cleaning(s); });
}

void Cleaner::Stop() {
  stop_ = true;
  // A thread cannot join itself; called from the cleaning thread, Stop only sets the flag.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Cleaner::Cleaning(CleaningSettings s) {
  // Sleeping comes first, so the first pass starts one check term after Start. An exception
  // leaving the thread function would end the process; caught here, it ends only the loop.
  try {
    while (Sleep(s.checkTerm)) Pass(s.maxTerm);
  } catch (const lumet::Fault& f) {
    lumet::Error("recover error, {}", f.what());
    lumet::Error("{}", f.stack());
  } catch (const std::exception& e) {
    lumet::Error("recover error, {}", e.what());
    lumet::Error("{}", lumet::CallStack());
  }
}

// Through the clock in steps of at most a second, so that Stop is seen soon.
bool Cleaner::Sleep(int64_t seconds) {
  lumet::Clock& clock = *o_.clock;
  // The end is fixed once, so the short steps below do not add up to a longer wait.
  const auto end = clock.Now() + std::chrono::seconds(seconds);
  for (;;) {
    if (stop_) return false;
    auto now = clock.Now();
    if (now >= end) return true;
    clock.SleepFor(std::min<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - now), 1s));
  }
}

void Cleaner::Pass(int64_t maxTerm) {
  lumet::Info("cleaning revision started, maxTerm={}", DurationText(maxTerm));
  const std::string& root = o_.revisionRoot;
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A failed open is turned into the same result type, so one check below covers both failures.
  auto entries = rootFd.ok() ? ListEntries(rootFd.get(), root)
                             : lumet::Result<std::vector<Entry>>(lumet::Status::Errorf(
                                   "open {}: {}", root, SysText(errno)));
  if (!entries.ok()) {
    lumet::Error("fail to read dir of revision dir, {}", entries.message());
    return;
  }
  for (const Entry& e : *entries) {
    if (stop_) return;
    // Only device folders hold copies; anything else at the top is left
    // alone (a link there is never followed).
    if (e.dir) {
      // If the folder was replaced by a link since the listing, O_NOFOLLOW makes the open fail and
      // the entry is skipped.
      UniqueFd sub(::openat(rootFd.get(), e.name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The time is read once per device folder, so its whole subtree is judged against the same
      // moment.
      if (sub.ok()) CleanDir(maxTerm, o_.clock->UnixSeconds(), sub.get(), root + "/" + e.name);
    }
    if (o_.updateDiskMon) o_.updateDiskMon();
  }
  lumet::Info("cleaning revision done");
}

void Cleaner::CleanDir(int64_t maxAge, int64_t now, int dir, const std::string& path) {
  lumet::Info("CleanDir({}) started", path);
  auto entries = ListEntries(dir, path);
  Counts c;
  // The first of several equal copies is the one kept, so the order of the listing decides which
  // survives. A failed listing is treated as empty.
  for (const Entry& e : entries.ok() ? *entries : std::vector<Entry>{}) {
    if (stop_) return;
    const std::string p = path + "/" + e.name;
    struct stat st {};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      lumet::Error("fail to get file info, file removed, stat {}: {}", p, SysText(errno));
      std::string why;
      RemoveEntry(dir, e.name, why);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ++c.dirs;
      UniqueFd sub(::openat(dir, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) CleanDir(maxAge, now, sub.get(), p);
      // Runs after the descent, so a folder whose last copies have just gone disappears too, from
      // the bottom up.
      RemoveIfEmpty(dir, e.name);
      continue;
    }
    ++c.files;
    CleanFile(maxAge, now, dir, e.name, st, p, c);
  }
  lumet::Info("CleanDir({}) done, #dir={}, #file={}, #filehash={}, #cache={}", path, c.dirs,
              c.files, c.kept.size(), o_.cache->size());
}

void Cleaner::CleanFile(int64_t maxAge, int64_t now, int dir, const std::string& name,
                        const struct stat& st, const std::string& path, Counts& c) {
  size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string why;
  // A full ending has 18 characters: the dot, 14 digits and three more. One too short for the dot
  // and digits is removed, as is a name without a dot; lengths 15 to 17 fail the parse below and
  // the file stays.
  if (ext.size() <= 14) {
    if (RemoveEntry(dir, name, why))
      lumet::Info("invalid revision file removed, path={}", path);
    else
      lumet::Error("fail to remove invalid revision file, path={}, {}", path, why);
    return;
  }
  auto made = ParseStampTime(ext.substr(0, ext.size() - 3));
  if (!made.ok()) {
    lumet::Warn("fail to get revision file time from file ext, {}", made.message());
    return;
  }
  // Age comes from the name, not from the file's own times. With a maximum of 3600, a copy 3600
  // seconds old stays and one of 3601 goes.
  if (now - *made > maxAge) {
    if (RemoveEntry(dir, name, why))
      lumet::Info("old revision file removed, path={}, last={}", path, LocalTimeText(*made));
    else
      lumet::Error("fail to remove old revision file, path={}, {}", path, why);
    return;
  }
  // "a.txt.20240229133005123" gives "a.txt", the name the copy was made from.
  const std::string stem = name.substr(0, dot);
  if (IsTempFile(stem)) {
    if (RemoveEntry(dir, name, why))
      lumet::Info("temp revision file removed, path={}", path);
    else
      lumet::Error("fail to remove temp revision file, path={}, {}", path, why);
    return;
  }
  auto hash = ContentHash(dir, name, st, path);
  // A copy that cannot be read is no duplicate of anything: it stays.
  if (!hash.ok()) {
    lumet::Error("fail to get sha256 file, {}", hash.message());
    return;
  }
  // A short rest after each hashed or cached file spreads the load of a long pass.
  o_.clock->SleepFor(10ms);
  // A file name cannot hold '/', so name and hash cannot run together into a false match. The
  // first copy with this key is kept; later ones fall through to removal.
  if (c.kept.insert(stem + '/' + *hash).second) return;
  if (RemoveEntry(dir, name, why))
    lumet::Info("duplicated revision file removed, path={}", path);
  else
    lumet::Error("fail to remove duplicated revision file, path={}, {}", path, why);
}

lumet::Result<std::string> Cleaner::ContentHash(int dir, const std::string& name,
                                                const struct stat& st, const std::string& path) {
  // A copied link's content is its target text; it is never followed.
  if (S_ISLNK(st.st_mode)) {
    // readlinkat adds no NUL and cuts a long target silently, so the returned count gives the
    // length.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return lumet::Status::Errorf("readlink {}: {}", path, SysText(errno));
    // The prefix keeps a link from ever matching the hash of a regular file.
    return "link:" + target.substr(0, static_cast<size_t>(n));
  }
  if (!S_ISREG(st.st_mode)) return lumet::Status::Errorf("{} is not a regular file", path);
  const FileIdentity id = FileIdentity::Of(st);
  if (auto cached = o_.cache->Get(path, id)) return *cached;
  // Should a pipe have taken the file's place since the stat, O_NONBLOCK keeps the open from
  // hanging.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return lumet::Status::Errorf("open {}: {}", path, SysText(errno));
  lumet::Result<std::string> hash = lumet::Status::Error("");
  if (st.st_size > kThrottledHashAbove) {
    const std::string size = SizeText(st.st_size);
    lumet::Info("build hash started, filesize={} path={}", size, path);
    auto t0 = o_.clock->Now();
    hash = Sha256FileThrottled(fd.get(), *o_.clock);
    double secs = std::chrono::duration<double>(o_.clock->Now() - t0).count();
    lumet::Info("build hash done, elapsed={:.3f}s filesize={} path={}", secs, size, path);
  } else {
    hash = Sha256File(fd.get());
  }
  if (!hash.ok()) return hash.status().Wrap(path);
  // Only a successful hash is stored, so a file that failed is read again in the next pass.
  o_.cache->Put(path, id, *hash);
  return hash;
}

}  // namespace orvo::revision
