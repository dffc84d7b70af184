#include "orvoserver/filetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lumet/log.h"
#include "orvoserver/fileops.h"
#include "orvoserver/startup.h"
#include "util/run.h"

namespace orvo {

namespace {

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
    (void)isWritable(server, -static_cast<int64_t>(st.st_size));
  }
  ::close(fd);
  if (!ok) return false;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    lumet::Error("Can't removing the directory '{}'", full);
    return false;
  }
  return true;
}

bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

}  // namespace

bool removeDirectory(Server& server, const std::string& path) {
  if (path.empty()) {
    lumet::Critical("The path value is empty in removeDirectory");
    return false;
  }
  return RemoveTree(server, AT_FDCWD, path, path);
}

bool moveFile(const std::string& source, const std::string& target, bool silent) {
  // Moving a directory into itself would chase its own copy for ever.
  if (Inside(target, source)) {
    lumet::Error("can't move '{}' into itself, target '{}'", source, target);
    return false;
  }
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    auto r = util::Run({"mv", util::PathArg(source), util::PathArg(target)});
    if (!r.ok()) {
      lumet::Error("{}", r.message());
      return false;
    }
    if (r->status != 0) {
      lumet::Error("mv '{}' '{}' failed, {}", source, target, r->err);
      return false;
    }
    return true;
  }

  std::vector<std::string> names;
  int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !ReadNames(fd, names)) {
    lumet::Error("fail to list '{}' to move it, {}", source, std::strerror(errno));
    return false;
  }
  struct stat tst {};
  if (auto made = MakeDirs(target); !made.ok() || ::stat(target.c_str(), &tst) != 0 ||
                                     !S_ISDIR(tst.st_mode)) {
    lumet::Error("fail to make the directory '{}' to move '{}' into, {}", target, source,
                 made.ok() ? "not a directory" : made.message());
    return false;
  }
  for (const auto& n : names)
    if (!moveFile(source + "/" + n, target + "/" + n, silent)) return false;
  if (::rmdir(source.c_str()) != 0) {
    lumet::Error("fail to remove the moved directory '{}', {}", source, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace orvo
