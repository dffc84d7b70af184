/*
 * Names and makes time-stamped copies of live files in a tree that mirrors the service root.
 * CopyStore filters out what needs no copy, lets Revision derive the target path from the clock,
 * then has Backup place the copy; failures end in the log. newRevPath must run before Backup,
 * which checks both paths again by itself.
 */
#include "revision/store.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>

#include "lumet/log.h"
#include "orvoserver/beneath.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "revision/copy.h"
#include "revision/tree.h"

namespace orvo::revision {

std::string RevisionStamp(lumet::Clock::time_point t) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 ms gives
  // second -1 and 999 ms, where plain division would give second 0 and -1.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  time_t tt = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&tt, &local);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms - secs * 1000);
}

bool HasRevisionStamp(const std::string& name) {
  constexpr size_t kExt = 18;  // "." and 17 digits
  // The length test comes first because the index would wrap around for a shorter name.
  if (name.size() < kExt || name[name.size() - kExt] != '.') return false;
  return std::all_of(name.end() - 17, name.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

void Revision::newRevPath(const Roots& roots, lumet::Clock::time_point now) {
  auto below = SplitBelow(roots.service_path, src);
  // A src that is not below the service root leaves dst empty; Backup refuses such a src by the
  // same split.
  dst = below.ok() ? JoinPath(CleanPath(roots.revision_path), below->device + "/" + below->rel) +
                         "." + RevisionStamp(now)
                   : "";
}

lumet::Status Revision::Backup(const Roots& roots) const {
  auto from = SplitBelow(roots.service_path, src);
  if (!from.ok() || from->rel.empty())
    return lumet::Status::Errorf("fail to make revision file, fail to open src file, {} is no "
                                 "file of a device folder", src);
  auto to = SplitBelow(roots.revision_path, dst);
  // The copy must stay with the device that owns the file, so a dst under another device's folder
  // is refused.
  if (!to.ok() || to->rel.empty() || to->device != from->device)
    return lumet::Status::Errorf("fail to make revision dir, {} is no copy of {}", dst, src);

  beneath::Folder live = DeviceFolder(roots.service_path, from->device, false);
  auto source = beneath::OpenParent(live, from->rel);
  if (!source.ok())
    return source.status().Wrap("fail to open src file").Wrap("fail to make revision file");
  const std::string name = BaseName(to->rel);
  // The cleaning pass removes directories it finds empty; one that goes
  // between its making and the copy is made again.
  for (int attempt = 0;; ++attempt) {
    auto dir = MakeCopyDir(roots.revision_path, to->device, ParentRel(to->rel));
    if (!dir.ok()) return dir.status().Wrap("fail to make revision dir");
    auto st = PlaceCopy(source->dir.get(), source->name, dir->get(), name);
    if (st.ok()) return st;
    struct stat d {};
    // A directory removed while still open has a link count of 0. Only that case is tried again,
    // and only once; another cause, such as a full disk, is returned at once.
    if (attempt > 0 || ::fstat(dir->get(), &d) != 0 || d.st_nlink > 0)
      return st.Wrap("fail to make revision file");
  }
}

void CopyStore::makeRevisionFile(const Roots& roots, const std::string& path,
                                 const crypto::CryptoFile* endec) {
  if (IsTempFile(path)) return;
  auto below = SplitBelow(roots.service_path, path);
  if (!below.ok() || below->rel.empty()) {
    lumet::Error("fail to build revision file, {} is no file of a device folder", path);
    return;
  }
  ServerFile live{DeviceFolder(roots.service_path, below->device, false), below->rel, path};
  if (FileSize(live, endec) <= 0) return;
  Revision rev{path, ""};
  rev.newRevPath(roots, clock_.Now());
  if (auto st = rev.Backup(roots); !st.ok()) {
    lumet::Error("fail to build revision file, {}", st.message());
    return;
  }
  lumet::Info("revision made, '{}'->'{}'", rev.src, rev.dst);
}

}  // namespace orvo::revision
