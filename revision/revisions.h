// What clients do with revision copies: list them, put one back, remove
// them. The paths come mapped and confined (pathmap.h): `target` and `copy`
// below the calling device's folder of the revision root, `live` below its
// folder of the service root. Every entry is reached beneath those folders,
// and a final link is never followed.
//
// Errors carry the operating system's text ("open <path>: No such file or
// directory"). Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "lumet/status.h"
#include "orvoserver/pathmap.h"
#include "revision/revision.h"

namespace orvo::revision {

// The names a revision listing offers for `target`:
// - a directory: each subdirectory as "name/", and each file that has
//   copies once, by its own name (the copy name without ".<17 digits>");
// - anything else: the copies of that one file, "<name>.<17 digits>", by
//   their full names.
// Names come in byte order.
lumet::Result<std::vector<std::string>> RevisionNames(const ServerFile& target);

// The client path of the live file a copy belongs to: the copy's path cut
// before the last "." of its last element (taken whole without one). Empty
// when that leaves no name.
std::string LiveClientPath(const std::string& copyClientPath);

// Puts the copy back at the live path. The live file's current content is
// kept as a new copy first. The copy takes the live name by one rename (or,
// across file systems, a flushed copy renamed into place), so the live path
// holds either its former content or the restored copy whatever fails. The
// copy's directory goes when it is left empty.
lumet::Status RestoreRevision(const Roots& roots, const ServerFile& copy, const ServerFile& live);

// Removes the copy `target` names; when nothing is there, its last element
// is a shell pattern (case-sensitive) and every matching entry of its
// directory goes (each logged). The directory goes when it is left empty.
lumet::Status RemoveRevisions(const ServerFile& target);

}  // namespace orvo::revision
