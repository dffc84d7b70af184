#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "lumet/file.h"

namespace testsupport {

// Every regular file below dir, concatenated: all day files of a log folder.
inline std::string ReadTree(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) all += lumet::ReadWholeFile(e.path().string()).value_or("");
  }
  return all;
}

}  // namespace testsupport
