/*
 * Reads a file in binary mode, so its bytes arrive unchanged, and reports failures with the path.
 */
#include "lumet/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lumet {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets failbit on ss, not badbit here, so it yields "".
  if (in.bad()) return Status::Errorf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

}  // namespace lumet
