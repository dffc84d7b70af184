/*
 * Answers status and listing requests for the revisions folder from the names of the copies alone.
 * Below turns a mount path into a path relative to the view; GetAttr and ReadDir take that path
 * and get their entries from List, which asks the server through the pool and keeps results for a
 * second. Times come from the stamp in a copy's name, corrected by the server's UTC offset, which
 * is worked out once. mu_ guards these remembered answers and is not held during a request.
 */
#include "orvofs/revisions_view.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "lumet/log.h"
#include "orvofs/errno.h"

namespace orvo::fs {

using lumet::Result;
using lumet::Status;

namespace {

// A stamp is year, month, day, hour, minute and second in 14 digits, then three more that
// StampTime does not read.
constexpr size_t kStampDigits = 17;
constexpr size_t kMaxListings = 256;
constexpr auto kFreshFor = std::chrono::seconds(1);

// The root is written ".", and leaving it out gives "docs" rather than "./docs".
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// Inode numbers of the view lie above every 32-bit number the server gives.
ino_t ViewInode(const std::string& rel) {
  // The shift clears the top bit for the marker, and the same path gets the same number on each
  // call.
  return static_cast<ino_t>((uint64_t{1} << 63) | (std::hash<std::string>()(rel) >> 1));
}

int Errno(const Status& st) {
  int e = IsTransportFailure(st) ? EIO : ErrnoFor(st.message());
  return e;
}

}  // namespace

bool SplitCopyName(const std::string& name, std::string* file) {
  // The shortest copy name has 19 characters: one for the file, the dot and the stamp. Counting
  // from the end lets the file name hold dots itself, so "report.docx.20231213133750123" gives
  // "report.docx". On failure file is left untouched.
  if (name.size() < kStampDigits + 2) return false;
  const size_t dot = name.size() - kStampDigits - 1;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  if (file) *file = name.substr(0, dot);
  return true;
}

std::optional<time_t> StampTime(const std::string& copyName, long utcOffset) {
  if (!SplitCopyName(copyName)) return std::nullopt;
  const std::string s = copyName.substr(copyName.size() - kStampDigits);
  auto num = [&](size_t at, size_t len) { return std::stoi(s.substr(at, len)); };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  // timegm reads the fields as UTC, so this machine's zone plays no part. With an offset of 32400,
  // the stamp 20231213133750123 stands for 13:37:50 on the server and becomes 04:37:50 UTC.
  return timegm(&tm) - utcOffset;
}

Result<long> ServerUtcOffset(client::Files& f, const std::string& path) {
  auto a = f.GetFileAttributes(path);
  if (!a.ok()) return a.status();
  auto i = f.GetFileInformation(path);
  if (!i.ok()) return i.status();
  struct tm tm {};
  tm.tm_year = i->lastWrite.year - 1900;
  tm.tm_mon = i->lastWrite.month - 1;
  tm.tm_mday = i->lastWrite.day;
  tm.tm_hour = i->lastWrite.hour;
  tm.tm_min = i->lastWrite.minute;
  tm.tm_sec = i->lastWrite.second;
  // The local time is read as if it were UTC, so the difference from the true Unix time is the
  // offset. A server nine hours ahead shows 09:00 for 00:00 UTC, which gives 32400.
  return static_cast<long>(timegm(&tm) - static_cast<time_t>(a->mtime));
}

RevisionView::RevisionView(Pool& pool, std::string name)
    : pool_(pool), name_(std::move(name)), mounted_(time(nullptr)) {}

std::optional<std::string> RevisionView::Below(const char* path) {
  if (name_.empty() || !path) return std::nullopt;
  while (*path == '/') ++path;
  std::string_view p(path);
  if (p.compare(0, name_.size(), name_) != 0) return std::nullopt;
  std::string_view rest = p.substr(name_.size());
  // The name must end here or at a slash: ".revisions/docs" is inside the view, ".revisions2" is
  // not.
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  // Asked last, so that paths outside the view cost no request.
  if (RealEntryExists()) return std::nullopt;
  return rest.empty() ? std::string(".") : std::string(rest);
}

// A real entry wins over the view: the server's files stay reachable
// whatever the view is called. The answer is kept for as long as the kernel
// keeps its entries.
bool RevisionView::RealEntryExists() {
  {
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() - noRealEntry_ < kFreshFor) return false;
  }
  auto st = pool_.Run([&](client::Files& f) { return f.GetFileAttributes(name_).status(); });
  // Only the absence of a real entry is remembered. While one exists, each call asks the server
  // again, but the warning appears once per process.
  if (st.ok()) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      lumet::Warn("the server folder has an entry named {}: it is shown instead of the revisions "
                  "view (choose another name with -revisions)",
                  name_);
    });
    return true;
  }
  if (Errno(st) == ENOENT) {
    std::lock_guard lock(mu_);
    noRealEntry_ = std::chrono::steady_clock::now();
  }
  return false;
}

long RevisionView::UtcOffset() {
  {
    std::lock_guard lock(mu_);
    if (offset_) return *offset_;
  }
  long offset = 0;
  auto st = pool_.Run([&](client::Files& f) -> Status {
    auto r = ServerUtcOffset(f, ".");
    if (r.ok()) offset = *r;
    return r.status();
  });
  if (!st.ok()) {
    // The mount's own zone is the best guess left.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // Seconds east of UTC, the same sign that ServerUtcOffset uses. This guess is stored too, so
    // the server is not asked again.
    offset = local.tm_gmtoff;
    lumet::Warn("revisions view: the server's time zone is not known ({}), taking this machine's",
                st.message());
  }
  std::lock_guard lock(mu_);
  offset_ = offset;
  return offset;
}

Result<RevisionView::Listing> RevisionView::List(const std::string& rel, bool fresh) {
  // Taken before the requests, so a listing's age includes the time spent fetching it.
  const auto now = std::chrono::steady_clock::now();
  if (!fresh) {
    std::lock_guard lock(mu_);
    auto it = listings_.find(rel);
    if (it != listings_.end() && now - it->second.at < kFreshFor) return it->second;
  }
  Listing l{.at = now, .dirs = {}, .copies = {}};
  // The folder's subfolders and files with copies, then each file's copies.
  auto st = pool_.Run([&](client::Files& f) -> Status {
    // Run may call this function again after a failure, and leftovers from the first pass would
    // appear twice.
    l.dirs.clear();
    l.copies.clear();
    auto names = f.Revisions(rel);
    if (!names.ok()) return names.status();
    for (const auto& n : *names) {
      if (!n.empty() && n.back() == '/') {
        l.dirs.push_back(n.substr(0, n.size() - 1));
        continue;
      }
      // The server lists every name that begins with the file's name and a
      // dot ("a.b.<stamp>" among the copies of "a"): only exact ones stay.
      auto copies = f.Revisions(Join(rel, n));
      if (!copies.ok()) return copies.status();
      for (auto& c : *copies) {
        std::string file;
        if (SplitCopyName(c, &file) && file == n) l.copies.push_back(std::move(c));
      }
    }
    return Status::OK();
  });
  if (!st.ok()) {
    // No copy was ever made for this device: the view is empty.
    if (rel == "." && Errno(st) == ENOENT) return l;
    return st;
  }
  std::lock_guard lock(mu_);
  // The whole cache is dropped when full, which keeps it at 256 folders or fewer.
  if (listings_.size() >= kMaxListings) listings_.clear();
  listings_[rel] = l;
  return l;
}

void RevisionView::FillDir(const std::string& rel, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ViewInode(rel);
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = mounted_;
}

void RevisionView::FillCopy(const std::string& rel, const std::string& copy, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ViewInode(rel);
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  time_t t = StampTime(copy, UtcOffset()).value_or(mounted_);
  st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = t;
}

int RevisionView::GetAttr(const std::string& rel, struct stat* st) {
  if (rel == ".") {
    FillDir(rel, st);
    return 0;
  }
  const size_t slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // The remembered listing is tried first. A name missing from it may be a copy made since, so
  // ENOENT is answered only after a fresh listing lacks it too.
  for (bool fresh : {false, true}) {
    auto l = List(parent, fresh);
    if (!l.ok()) return -Errno(l.status());
    for (const auto& d : l->dirs)
      if (d == last) {
        FillDir(rel, st);
        return 0;
      }
    for (const auto& c : l->copies)
      if (c == last) {
        FillCopy(rel, c, st);
        return 0;
      }
  }
  return -ENOENT;
}

int RevisionView::ReadDir(const std::string& rel,
                          std::vector<std::pair<std::string, struct stat>>& out) {
  // Always fresh, but List stores the result, so GetAttr calls on these entries within the next
  // second need no listing of their own.
  auto l = List(rel, true);
  if (!l.ok()) return -Errno(l.status());
  struct stat st {};
  for (const auto& d : l->dirs) {
    FillDir(Join(rel, d), &st);
    out.emplace_back(d, st);
  }
  for (const auto& c : l->copies) {
    FillCopy(Join(rel, c), c, &st);
    out.emplace_back(c, st);
  }
  return 0;
}

}  // namespace orvo::fs
