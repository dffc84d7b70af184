/*
 * Turns client paths into locations below a device's folder and refuses those that leave it. The
 * text is joined to the folder name, cleaned and checked by prefix first; then the folder is
 * opened and the path is resolved through it to catch symbolic links that lead out. The result
 * carries the open folder, the path relative to it and the full text. Paths the server already
 * holds as text take a shorter way, with the prefix check alone before the folder is opened.
 */
#include "orvoserver/pathmap.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "orvoserver/server.h"

namespace orvo {

// Keeps a stack of elements on which ".." removes the one before it. "a/./b//../c/" becomes "a/c",
// "/../a" becomes "/a", and "../a" stays as it is because nothing precedes the "..".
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

std::string DeviceFolderPath(const session& s) {
  return JoinPath(s.server().cfg.server.service_path, DeviceFolderName(s));
}

namespace {

// The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and
// count as control characters.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The part of a mapped path below the device folder; "." for the folder.
std::string RelativeTo(const std::string& folder, const std::string& path) {
  // path must be folder itself or lie below it; the extra 1 skips the separator.
  return path == folder ? "." : path.substr(folder.size() + 1);
}

}  // namespace

lumet::Result<std::string> orvoSecuDir(const std::string& clientPath, const session& s) {
  if (HasControlCharacter(clientPath)) return lumet::Status::Error(kInvalidRequest);
  std::string folder = DeviceFolderName(s);
  std::string joined = JoinPath(folder, clientPath);
  s.Trace("orvo path : {}", joined);
  // The "/" in the prefix keeps out siblings whose names merely begin like the folder's. A client
  // path "../x" cleans to "x" and is refused, while "" gives the folder itself.
  if (joined != folder && joined.rfind(folder + "/", 0) != 0)
    return lumet::Status::Error(kInvalidRequest);
  return joined;
}

lumet::Result<ServerFile> ServerPathUnder(const std::string& root, const std::string& clientPath,
                                          const session& s, beneath::Follow last) {
  auto joined = orvoSecuDir(clientPath, s);
  if (!joined.ok()) return joined.status();
  const std::string name = DeviceFolderName(s);
  ServerFile f;
  f.folder = beneath::Folder::Sub(beneath::Folder::Open(CleanPath(root)), name, false);
  f.rel = RelativeTo(name, *joined);
  f.path = JoinPath(root, *joined);
  if (beneath::LeadsOutside(f.folder.error())) return lumet::Status::Error(kInvalidRequest);
  // The kernel's resolution as it stands now, every link followed (the last
  // one as the caller says): a path through a link that leads out is refused
  // before any other step. The descriptor calls of the transaction enforce
  // the same at the moment of use.
  if (f.folder.ok()) {
    auto probe = beneath::Locate(f.folder, f.rel, last);
    // Other failures, such as a missing entry, pass, so a path about to be created can still be
    // mapped.
    if (!probe.ok() && (beneath::LeadsOutside(probe.status()) || probe.status().errnum() == ELOOP))
      return lumet::Status::Error(kInvalidRequest);
  }
  return f;
}

lumet::Result<ServerFile> ServerPath(const std::string& clientPath, const session& s,
                                     beneath::Follow last) {
  return ServerPathUnder(s.server().cfg.server.service_path, clientPath, s, last);
}

beneath::Folder OpenDeviceFolder(const session& s) {
  return beneath::Folder::Sub(
      beneath::Folder::Open(CleanPath(s.server().cfg.server.service_path)), DeviceFolderName(s),
      false);
}

bool InDeviceFolder(const session& s, const std::string& serverPath) {
  const std::string folder = DeviceFolderPath(s);
  return serverPath == folder || serverPath.rfind(folder + "/", 0) == 0;
}

// serverPath is compared as it stands, without cleaning, so it must have the form that
// ServerFile::path has.
lumet::Result<ServerFile> DeviceFile(const session& s, const std::string& serverPath) {
  const std::string folder = DeviceFolderPath(s);
  if (!InDeviceFolder(s, serverPath)) return lumet::Status::Error(kInvalidRequest);
  ServerFile f;
  f.folder = OpenDeviceFolder(s);
  f.rel = RelativeTo(folder, serverPath);
  f.path = serverPath;
  return f;
}

}  // namespace orvo
