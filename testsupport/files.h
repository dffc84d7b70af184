#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "lumet/file.h"

namespace testsupport {

// Every regular file below dir, concatenated in path order: all day files of
// a log folder, oldest day first.
inline std::string ReadTree(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += lumet::ReadWholeFile(f.string()).value_or("");
  return all;
}

}  // namespace testsupport
