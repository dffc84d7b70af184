// Removing and moving whole trees for the delete and move transactions.
// Every entry is reached beneath the device folder (beneath.h). Symbolic
// links inside a tree are never followed: a link is removed or moved as a
// link.
#pragma once

#include <string>

#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"

namespace orvo {

// Removes a directory tree depth first, telling the storage gate about the
// space each removed file gave back. On failure what was not yet reached
// stays in place and what was removed stays removed; the failure is logged.
bool removeDirectory(Server& server, const ServerFile& dir);

// Moves an entry to a new place in any directory. A directory moves entry by
// entry, merging into an existing directory; anything else is renamed, into
// an existing directory when the target is one (as "mv" places it). Only a
// move to another file system runs the system's "mv", with -T, on
// descriptor paths. A directory is never moved into itself. The silent flag
// changes nothing here. Not atomic: a failure half way leaves part of a
// tree at the target.
bool moveFile(const ServerFile& source, const ServerFile& target, bool silent);

}  // namespace orvo
