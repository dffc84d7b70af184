#include "orvoserver/pathmap.h"

#include <vector>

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

}  // namespace orvo
