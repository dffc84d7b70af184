/*
 * Runs df for a path and turns the table it prints into a pair of byte counts. StorageSize fixes
 * the environment, runs the command and hands its output to ParseDf, which finds the deciding line
 * and converts two of its fields through Kilobytes. Failures along the way end as zeros, with at
 * most a warning in the log.
 */
#include "orvoserver/storage_size.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "lumet/log.h"
#include "util/run.h"

namespace orvo {

namespace {

int64_t Kilobytes(const std::string& field) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // The number must fill the whole field, so "12K" or "-" gives 0, not a partial value.
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v * 1024;
}

}  // namespace

std::pair<int64_t, int64_t> ParseDf(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    // The C-locale heading ends in "Mounted on", so its next-to-last word has no "%" and the line
    // is passed over.
    if (f.size() < 2 || f[f.size() - 2].empty() || f[f.size() - 2].back() != '%') continue;
    if (f.size() == 5) return {Kilobytes(f[0]), Kilobytes(f[1])};
    if (f.size() == 6) return {Kilobytes(f[1]), Kilobytes(f[2])};
  }
  return {0, 0};
}

std::pair<int64_t, int64_t> StorageSize(const std::string& path) {
  // Block size and language come from the environment; pin both so the
  // figures are always 1024-byte blocks under the usual headings.
  static const std::vector<std::string> kDrop = {
      "DF_BLOCK_SIZE", "BLOCK_SIZE", "BLOCKSIZE", "POSIXLY_CORRECT", "LANG", "LANGUAGE",
      "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LC_CTYPE"};
  std::vector<std::string> env = util::EnvWith(kDrop, {"LC_ALL=C"});
  auto r = util::Run({"df", util::PathArg(path)}, &env);
  if (!r.ok()) {
    lumet::Warn("{}", r.message());
    return {0, 0};
  }
  // A non-zero exit is only logged: a usable line in the output still counts.
  if (r->status != 0) lumet::Warn("df {}: {}", path, r->err);
  return ParseDf(r->out);
}

}  // namespace orvo
