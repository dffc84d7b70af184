// Client paths and server paths.
//
// Each device works inside its own folder below the service root, named by
// the client IP, "_" and the registered MAC address. A client path is joined
// to that folder and cleaned (duplicate and trailing separators and "."
// removed, ".." resolved lexically). It is refused with "Invalid request"
// before anything else happens when it holds a control character (a NUL
// byte would cut the path short in every system call), when the cleaned
// text leaves the device folder, or when the kernel's resolution of it,
// symbolic links included, leaves the folder. The mapped path comes with
// the device folder opened, so that the transaction reaches the entry
// through that descriptor (beneath.h) and a link swapped in after this check
// still cannot lead outside.
#pragma once

#include <string>

#include "lumet/status.h"
#include "orvoserver/beneath.h"
#include "orvoserver/session.h"

namespace orvo {

inline constexpr const char* kInvalidRequest = "Invalid request";

// Lexical cleaning of a slash-separated path; "" becomes ".".
std::string CleanPath(const std::string& path);
// a joined with b and cleaned; an absolute b never replaces a.
std::string JoinPath(const std::string& a, const std::string& b);

// "<client IP>_<MAC>".
std::string DeviceFolderName(const session& s);
// The connection's device folder below the service root (text).
std::string DeviceFolderPath(const session& s);

// The device folder joined with the client path (relative to the service
// root), or "Invalid request" when the path holds a control character or
// leaves the device folder.
lumet::Result<std::string> orvoSecuDir(const std::string& clientPath, const session& s);

// A client path mapped below a root.
struct ServerFile {
  beneath::Folder folder;  // the device folder below the root, open
  std::string rel;         // the path below it; "." for the folder itself
  std::string path;        // the server path: text for logs and registry keys

  bool isFolder() const { return rel == "."; }
};

// The server path of a client path below `root` (the service root, or the
// revision root): "Invalid request" when the path, or what its symbolic
// links resolve to now, leaves the device folder below that root. A device
// folder that does not exist (yet) is no refusal: every use of the result
// then fails with "no such file".
// `last` tells whether a symbolic link in the last element counts. With
// Follow::No the path names the link itself, for the transactions that act
// on a link and never through it (reading its target, removing it,
// renaming it): a link that leads out can still be read, removed or
// renamed; links on the way to it must still stay inside.
lumet::Result<ServerFile> ServerPathUnder(const std::string& root, const std::string& clientPath,
                                          const session& s,
                                          beneath::Follow last = beneath::Follow::Yes);
// ServerPathUnder the service root.
lumet::Result<ServerFile> ServerPath(const std::string& clientPath, const session& s,
                                     beneath::Follow last = beneath::Follow::Yes);
// The connection's device folder below the service root, opened.
beneath::Folder OpenDeviceFolder(const session& s);
// Whether a server path text lies in the connection's device folder.
bool InDeviceFolder(const session& s, const std::string& serverPath);
// A server path text of the connection's device folder (a handle's path) as
// a ServerFile; "Invalid request" when it is not below that folder.
lumet::Result<ServerFile> DeviceFile(const session& s, const std::string& serverPath);

}  // namespace orvo
