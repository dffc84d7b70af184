// Size and use of the volume under a path, as the system's "df" reports
// them. The command runs without a shell, with the path as its only operand,
// in the C locale and with 1024-byte blocks whatever the environment says.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orvo {

// (size, used) in bytes from df's output: the first line whose next-to-last
// field ends with "%" decides, 5 fields (a continuation line after a long
// device name) giving fields 1 and 2, 6 fields giving fields 2 and 3 (as
// 1024-byte blocks); lines with other field counts are skipped. (0, 0) when
// no line decides; a field that is no number counts 0.
std::pair<int64_t, int64_t> ParseDf(const std::string& output);

// Runs df on the path; (0, 0) when it cannot run or says nothing usable.
std::pair<int64_t, int64_t> StorageSize(const std::string& path);

}  // namespace orvo
