/*
 * Splits server paths into device folder and remainder, and opens, makes and lists the directories
 * that the revision code works on. The split is done on cleaned text alone; links are dealt with
 * later, when the folders are opened through beneath.
 */
#include "revision/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvoserver/pathmap.h"

namespace orvo::revision {

lumet::Result<Below> SplitBelow(const std::string& root, const std::string& path) {
  const std::string r = CleanPath(root);
  const std::string p = CleanPath(path);
  // The closing slash makes the match end at a whole element: "/srv/T10/a" is not below "/srv/T1".
  // With that root, "/srv/T1/dev/docs/a.txt" splits into "dev" and "docs/a.txt".
  const std::string prefix = r == "/" ? "/" : r + "/";
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0 ||
      p.compare(prefix.size(), 3, "../") == 0 || p.substr(prefix.size()) == "..")
    return lumet::Status::Errorf("{} is not below {}", path, root);
  std::string rest = p.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return Below{rest, ""};
  return Below{rest.substr(0, slash), rest.substr(slash + 1)};
}

beneath::Folder DeviceFolder(const std::string& root, const std::string& device, bool create) {
  beneath::Folder top = beneath::Folder::Open(CleanPath(root));
  // Start-up makes the root; one removed since is made again (it is the
  // administrator's own path, so links in it are followed).
  if (create && !top.ok() && top.error().errnum() == ENOENT) {
    // The error code is not looked at, because opening the root again gives top its own status.
    std::error_code ec;
    std::filesystem::create_directories(CleanPath(root), ec);
    top = beneath::Folder::Open(CleanPath(root));
  }
  if (create) (void)beneath::MakeDirs(top, device, 0777);
  return beneath::Folder::Sub(top, device, false);
}

lumet::Result<UniqueFd> MakeCopyDir(const std::string& revisionRoot, const std::string& device,
                                    const std::string& dirRel) {
  beneath::Folder dev = DeviceFolder(revisionRoot, device, true);
  return beneath::MakeDirs(dev, dirRel, 0777);
}

std::string ParentRel(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

std::string BaseName(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

lumet::Result<std::vector<Entry>> ListEntries(int dir, const std::string& shown) {
  // Opening "." gives a readable descriptor with its own read position, which also works when dir
  // was opened O_PATH and cannot be read itself. From fdopendir on, the stream owns it and
  // closedir closes it.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return lumet::Status::Sys(errno, fmt::format("open {}: {}", shown, std::strerror(errno)));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return lumet::Status::Sys(err, fmt::format("readdir {}: {}", shown, std::strerror(err)));
  }
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so the entry is examined without following a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0)
    return lumet::Status::Sys(err, fmt::format("readdir {}: {}", shown, std::strerror(err)));
  // RevisionNames compares a name only with the last one it kept, so it relies on this order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The system itself refuses a directory that has entries, so no separate check can go stale before
// the removal.
void RemoveIfEmpty(int parent, const std::string& name) {
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace orvo::revision
