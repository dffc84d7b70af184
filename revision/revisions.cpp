#include "revision/revisions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lumet/log.h"
#include "orvoserver/beneath.h"
#include "orvoserver/namematch.h"
#include "revision/copy.h"
#include "revision/store.h"
#include "revision/tree.h"

namespace orvo::revision {

namespace {

// The directory holding `rel` (opened O_PATH, confined) and its own name.
lumet::Result<beneath::Parent> ParentOf(const ServerFile& f) {
  if (f.isFolder()) return lumet::Status::Sys(EINVAL, fmt::format("{}: not a copy", f.path));
  return beneath::OpenParent(f.folder, f.rel);
}

// The directory of `rel` goes when it is left empty; the device folder
// itself stays.
void DropDirIfEmpty(const ServerFile& f) {
  const std::string dir = ParentRel(f.rel);
  if (dir == ".") return;
  (void)beneath::Remove(f.folder, dir, AT_REMOVEDIR);
}

std::string ParentShown(const ServerFile& f) {
  size_t slash = f.path.rfind('/');
  return slash == std::string::npos ? f.path : f.path.substr(0, slash);
}

}  // namespace

lumet::Result<std::vector<std::string>> RevisionNames(const ServerFile& target) {
  std::vector<std::string> names;
  auto st = beneath::Stat(target.folder, target.rel, beneath::Follow::Yes);
  if (st.ok() && S_ISDIR(st->st_mode)) {
    auto dir = beneath::Locate(target.folder, target.rel, beneath::Follow::Yes);
    if (!dir.ok()) return dir.status();
    auto entries = ListEntries(dir->get(), target.path);
    if (!entries.ok()) return entries.status();
    std::string last;
    for (const Entry& e : *entries) {
      if (e.dir) {
        names.push_back(e.name + "/");
      } else if (HasRevisionStamp(e.name)) {
        std::string live = e.name.substr(0, e.name.size() - 18);
        // Copies of one file sort together: each file is named once.
        if (!names.empty() && names.back() == live) continue;
        names.push_back(std::move(live));
      }
    }
    return names;
  }
  if (!st.ok() && (beneath::LeadsOutside(st.status()) || target.isFolder())) return st.status();
  auto parent = ParentOf(target);
  if (!parent.ok()) return parent.status();
  auto entries = ListEntries(parent->dir.get(), ParentShown(target));
  if (!entries.ok()) return entries.status();
  const std::string prefix = parent->name + ".";
  for (const Entry& e : *entries)
    if (!e.dir && e.name.compare(0, prefix.size(), prefix) == 0) names.push_back(e.name);
  return names;
}

std::string LiveClientPath(const std::string& copyClientPath) {
  size_t slash = copyClientPath.find_last_of("/\\");
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = copyClientPath.rfind('.');
  if (dot == std::string::npos || dot < start) return copyClientPath;
  if (dot == start) return "";
  return copyClientPath.substr(0, dot);
}

lumet::Status RestoreRevision(const Roots& roots, const ServerFile& copy, const ServerFile& live) {
  if (live.isFolder()) return lumet::Status::Sys(EINVAL, fmt::format("{}: not a file", live.path));
  auto from = ParentOf(copy);
  if (!from.ok()) return from.status();
  struct stat cs {};
  if (::fstatat(from->dir.get(), from->name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0)
    return lumet::Status::Sys(errno, fmt::format("stat {}: {}", copy.path, std::strerror(errno)));
  if (S_ISDIR(cs.st_mode))
    return lumet::Status::Sys(EISDIR, fmt::format("rename {}: {}", copy.path, std::strerror(EISDIR)));

  // The current version becomes a copy first.
  makeRevisionFile(roots, live.path, nullptr);

  auto liveDir = beneath::MakeDirs(live.folder, ParentRel(live.rel), 0777);
  if (!liveDir.ok()) return liveDir.status();
  const std::string liveName = BaseName(live.rel);

  // The copy first takes a temporary name beside the live file (by rename,
  // or as a flushed copy when the two roots are on different file systems),
  // then replaces the live file by one rename: the live path never lacks a
  // file, whatever fails on the way.
  const std::string temp = fmt::format(".orvo-restore.{}.{}", ::getpid(), cs.st_ino);
  bool moved = ::renameat(from->dir.get(), from->name.c_str(), liveDir->get(), temp.c_str()) == 0;
  if (!moved) {
    if (errno != EXDEV)
      return lumet::Status::Sys(errno, fmt::format("rename {} {}: {}", copy.path, live.path,
                                                   std::strerror(errno)));
    if (auto st = PlaceCopy(from->dir.get(), from->name, liveDir->get(), temp); !st.ok())
      return st;
  }
  if (::renameat(liveDir->get(), temp.c_str(), liveDir->get(), liveName.c_str()) != 0) {
    int err = errno;
    // Back where it was; the live file is untouched.
    if (!moved || ::renameat(liveDir->get(), temp.c_str(), from->dir.get(), from->name.c_str()) != 0)
      ::unlinkat(liveDir->get(), temp.c_str(), 0);
    return lumet::Status::Sys(err, fmt::format("rename {} {}: {}", copy.path, live.path,
                                               std::strerror(err)));
  }
  (void)SyncDir(liveDir->get());
  if (!moved) ::unlinkat(from->dir.get(), from->name.c_str(), 0);
  DropDirIfEmpty(copy);
  return lumet::Status::OK();
}

lumet::Status RemoveRevisions(const ServerFile& target) {
  auto parent = ParentOf(target);
  if (!parent.ok()) return parent.status();
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), flags) != 0)
      return lumet::Status::Sys(errno,
                                fmt::format("remove {}: {}", target.path, std::strerror(errno)));
  } else {
    // Nothing by that name: the last element is a pattern.
    auto entries = ListEntries(parent->dir.get(), ParentShown(target));
    if (!entries.ok()) return entries.status();
    const std::string dir = ParentShown(target);
    for (const Entry& e : *entries) {
      auto m = ShellMatch(parent->name, e.name);
      if (!m.ok() || !*m) continue;
      const std::string shown = dir + "/" + e.name;
      if (::unlinkat(parent->dir.get(), e.name.c_str(), e.dir ? AT_REMOVEDIR : 0) == 0)
        lumet::Info("rev file[{}] removed", shown);
      else
        lumet::Error("fail to remove rev file[{}], {}", shown, std::strerror(errno));
    }
  }
  DropDirIfEmpty(target);
  return lumet::Status::OK();
}

}  // namespace orvo::revision
