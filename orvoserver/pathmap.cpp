#include "orvoserver/pathmap.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "orvoserver/server.h"

namespace orvo {

std::string CleanPath(const std::string& path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string DeviceFolderName(const session& s) { return s.clientHost() + "_" + s.macAddress; }

lumet::Result<std::string> orvoSecuDir(const std::string& clientPath, const session& s) {
  std::string folder = DeviceFolderName(s);
  std::string joined = JoinPath(folder, clientPath);
  s.Trace("orvo path : {}", joined);
  if (joined != folder && joined.rfind(folder + "/", 0) != 0)
    return lumet::Status::Error(kInvalidRequest);
  return joined;
}

namespace {

std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

bool Within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

// Follows every symbolic link of an absolute, cleaned path. Missing parts are
// kept as they stand; a link loop counts as leaving.
std::string Resolve(const std::string& absPath, bool* loop) {
  std::vector<std::string> todo = Elements(absPath);
  std::reverse(todo.begin(), todo.end());
  std::string cur = "/";
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string elem = todo.back();
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      cur = CleanPath(cur + "/..");
      continue;
    }
    std::string next = cur == "/" ? "/" + elem : cur + "/" + elem;
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links > 40) {
      *loop = true;
      return cur;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      cur = next;
      continue;
    }
    std::string target(buf, static_cast<size_t>(n));
    std::vector<std::string> parts = Elements(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
    if (!target.empty() && target.front() == '/') cur = "/";
  }
  return cur;
}

std::string Absolute(const std::string& p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return CleanPath("/" + p);
  return JoinPath(cwd, p);
}

}  // namespace

bool ResolvesInside(const std::string& path, const std::string& folder) {
  bool loop = false;
  std::string base = Resolve(Absolute(folder), &loop);
  std::string target = Resolve(Absolute(path), &loop);
  return !loop && Within(target, base);
}

lumet::Result<std::string> ServerPathUnder(const std::string& root, const std::string& clientPath,
                                           const session& s) {
  auto rel = orvoSecuDir(clientPath, s);
  if (!rel.ok()) return rel;
  std::string path = JoinPath(root, *rel);
  if (!ResolvesInside(path, JoinPath(root, DeviceFolderName(s))))
    return lumet::Status::Error(kInvalidRequest);
  return path;
}

lumet::Result<std::string> ServerPath(const std::string& clientPath, const session& s) {
  return ServerPathUnder(s.server().cfg.server.service_path, clientPath, s);
}

}  // namespace orvo
