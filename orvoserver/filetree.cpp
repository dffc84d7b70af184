#include "orvoserver/filetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lumet/log.h"
#include "orvoserver/fileops.h"
#include "util/run.h"

namespace orvo {

namespace {

using beneath::Follow;

// The names of an open directory in byte order, without "." and "..". Takes
// over dirFd.
bool ReadNames(int dirFd, std::vector<std::string>& names) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  bool ok = errno == 0;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return ok;
}

// Works below the open parent so that an entry swapped for a link while we
// work is never followed out of the tree.
bool RemoveTree(Server& server, int parentFd, const std::string& name, const std::string& full) {
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::string> names;
  int listFd = ::dup(fd);
  if (listFd < 0 || !ReadNames(listFd, names)) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  for (const auto& n : names) {
    std::string child = full + "/" + n;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!(ok = RemoveTree(server, fd, n, child))) break;
      continue;
    }
    if (::unlinkat(fd, n.c_str(), 0) != 0) {
      lumet::Error("Can't removing a file '{}' while removing a directory", child);
      ok = false;
      break;
    }
    (void)isWritable(server, -FreedBytes(st));
  }
  ::close(fd);
  if (!ok) return false;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    lumet::Error("Can't removing the directory '{}'", full);
    return false;
  }
  return true;
}

// An entry of a move: a path below an open device folder.
struct Entry {
  const beneath::Folder& folder;
  std::string rel;
  std::string path;  // text, for log lines

  Entry child(const std::string& name) const {
    return {folder, rel == "." ? name : rel + "/" + name, path + "/" + name};
  }
};

std::string ParentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the target of a directory move lands in the source itself or
// below it, links on the way included: the deepest directory of the target's
// way that exists now is walked up to the device folder.
bool LandsInside(const struct stat& source, const Entry& target) {
  std::string rel = target.rel;
  UniqueFd fd;
  for (;;) {
    auto dir = beneath::Open(target.folder, rel, O_PATH | O_DIRECTORY, 0, Follow::Yes);
    if (dir.ok()) {
      fd = std::move(dir.value());
      break;
    }
    if (rel == ".") return true;
    rel = ParentOf(rel);
  }
  struct stat top {};
  if (::fstat(target.folder.fd(), &top) != 0) return true;
  // A bounded walk: a directory tree is never deeper than this.
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return true;
    if (SameEntry(st, source)) return true;
    if (SameEntry(st, top)) return false;
    UniqueFd up(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.ok()) return true;
    fd = std::move(up);
  }
  return true;
}

// Anything but a directory: renamed between the confined parents, into the
// target when that is a directory now (through links that stay inside); to
// another file system with "mv -T" on the descriptors' own paths, so that
// no name is resolved again and no link is followed.
bool MoveOne(const Entry& source, const Entry& target) {
  auto from = beneath::OpenParent(source.folder, source.rel);
  if (!from.ok()) {
    lumet::Error("fail to move '{}', {}", source.path, from.message());
    return false;
  }
  UniqueFd dir;
  std::string name;
  std::string shown;
  auto into = beneath::Open(target.folder, target.rel, O_PATH | O_DIRECTORY, 0, Follow::Yes);
  if (into.ok()) {
    dir = std::move(into.value());
    name = from->name;
    shown = target.path + "/" + name;
  } else {
    if (beneath::LeadsOutside(into.status())) {
      lumet::Error("fail to move '{}' to '{}', {}", source.path, target.path, into.message());
      return false;
    }
    auto to = beneath::OpenParent(target.folder, target.rel);
    if (!to.ok()) {
      lumet::Error("fail to move '{}' to '{}', {}", source.path, target.path, to.message());
      return false;
    }
    dir = std::move(to->dir);
    name = to->name;
    shown = target.path;
  }
  if (::renameat2(from->dir.get(), from->name.c_str(), dir.get(), name.c_str(), 0) == 0)
    return true;
  if (errno != EXDEV) {
    lumet::Error("fail to move '{}' to '{}', {}", source.path, shown, std::strerror(errno));
    return false;
  }
  auto r = util::Run({"mv", "-T", beneath::DescriptorPath(from->dir.get()) + "/" + from->name,
                      beneath::DescriptorPath(dir.get()) + "/" + name});
  if (!r.ok()) {
    lumet::Error("{}", r.message());
    return false;
  }
  if (r->status != 0) {
    lumet::Error("mv '{}' '{}' failed, {}", source.path, shown, r->err);
    return false;
  }
  return true;
}

bool MoveTree(const Entry& source, const Entry& target) {
  auto st = beneath::Stat(source.folder, source.rel, Follow::No);
  if (!st.ok()) return false;
  if (!S_ISDIR(st->st_mode)) return MoveOne(source, target);

  // Moving a directory into itself would chase its own copy for ever.
  if (LandsInside(*st, target)) {
    lumet::Error("can't move '{}' into itself, target '{}'", source.path, target.path);
    return false;
  }
  auto names = beneath::ListNames(source.folder, source.rel, Follow::No);
  if (!names.ok()) {
    lumet::Error("fail to list '{}' to move it, {}", source.path, names.message());
    return false;
  }
  if (auto made = beneath::MakeDirs(target.folder, target.rel, 0766); !made.ok()) {
    lumet::Error("fail to make the directory '{}' to move '{}' into, {}", target.path,
                 source.path, made.message());
    return false;
  }
  for (const auto& n : *names)
    if (!MoveTree(source.child(n), target.child(n))) return false;
  if (auto gone = beneath::Remove(source.folder, source.rel, AT_REMOVEDIR); !gone.ok()) {
    lumet::Error("fail to remove the moved directory '{}', {}", source.path, gone.message());
    return false;
  }
  return true;
}

}  // namespace

bool removeDirectory(Server& server, const ServerFile& dir) {
  if (dir.path.empty()) {
    lumet::Critical("The path value is empty in removeDirectory");
    return false;
  }
  auto parent = beneath::OpenParent(dir.folder, dir.rel);
  if (!parent.ok()) {
    lumet::Error("Can't removing the directory '{}'", dir.path);
    return false;
  }
  return RemoveTree(server, parent->dir.get(), parent->name, dir.path);
}

bool moveFile(const ServerFile& source, const ServerFile& target, bool silent) {
  (void)silent;
  return MoveTree({source.folder, source.rel, source.path},
                  {target.folder, target.rel, target.path});
}

}  // namespace orvo
