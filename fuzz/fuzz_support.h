// Helpers shared by the harnesses.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumet/log.h"

namespace fuzz {

// A folder of this process's own, removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("orvofuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(ScratchDir(), ec); });
    return d;
  }();
  return dir;
}

// Logging into the scratch folder with only errors on, so a run does not
// flood standard output.
inline void QuietLog() { lumet::InitLog((ScratchDir() / "log").string(), 0, 0, true); }

// Writes bytes to a file in the scratch folder and gives its path.
inline std::string WriteScratch(const std::string& name, std::string_view bytes) {
  std::string path = (ScratchDir() / name).string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

}  // namespace fuzz

namespace fuzz {

// The code under test prints its failures; a run would drown in them.
inline void SilenceStdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

}  // namespace fuzz
