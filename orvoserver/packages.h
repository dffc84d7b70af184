// What the package transactions and setup mode share: the platform a
// connection's device type selects in smart_upgrade, and opening a package
// file, which must be a regular file.
#pragma once

#include <string>

#include "lumet/status.h"

namespace orvo {

// The reply text when a query found no row.
inline constexpr const char* kNoRows = "no rows";

// "ORVO_LINUX" for device type 3, "ORVO_WINDOW" for any other.
std::string PackagePlatform(int deviceType);

// A read-only descriptor of a regular file (close-on-exec). Directories,
// devices and FIFOs are refused before they are opened, and once more on the
// open descriptor (the path may change in between); opening never blocks.
lumet::Result<int> OpenPackageFile(const std::string& path);

}  // namespace orvo
