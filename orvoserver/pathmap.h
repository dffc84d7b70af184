// Client paths and server paths.
//
// Each device works inside its own folder below the service root, named by
// the client IP, "_" and the registered MAC address. A client path is joined
// to that folder and cleaned (duplicate and trailing separators and "."
// removed, ".." resolved lexically); a result outside the device folder is
// refused with "Invalid request" before anything else happens.
#pragma once

#include <string>

#include "lumet/status.h"
#include "orvoserver/session.h"

namespace orvo {

inline constexpr const char* kInvalidRequest = "Invalid request";

// Lexical cleaning of a slash-separated path; "" becomes ".".
std::string CleanPath(const std::string& path);
// a joined with b and cleaned; an absolute b never replaces a.
std::string JoinPath(const std::string& a, const std::string& b);

// "<client IP>_<MAC>".
std::string DeviceFolderName(const session& s);

// The device folder joined with the client path (relative to the service
// root), or "Invalid request" when it leaves the device folder.
lumet::Result<std::string> orvoSecuDir(const std::string& clientPath, const session& s);

// The server path of a client path below `root` (the service root, or the
// revision root): "Invalid request" when the path, or what its symbolic
// links resolve to, leaves the device folder below that root.
lumet::Result<std::string> ServerPathUnder(const std::string& root, const std::string& clientPath,
                                           const session& s);
// ServerPathUnder the service root.
lumet::Result<std::string> ServerPath(const std::string& clientPath, const session& s);

// Whether `path`, with every symbolic link on the way resolved (a final link
// too), stays inside `folder` (both absolute or both relative to the same
// working directory). Parts that do not exist yet are taken as they stand.
bool ResolvesInside(const std::string& path, const std::string& folder);

}  // namespace orvo
