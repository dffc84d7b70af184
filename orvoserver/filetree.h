// Removing and moving whole trees for the delete and move transactions.
// Symbolic links are never followed: a link inside a tree is removed or
// moved as a link.
#pragma once

#include <string>

#include "orvoserver/server.h"

namespace orvo {

// Removes a directory tree depth first, telling the storage gate about each
// removed file. On failure what was not yet reached stays in place and what
// was removed stays removed; the failure is logged.
bool removeDirectory(Server& server, const std::string& path);

// Moves an entry to a new place in any directory: a directory entry by
// entry (merging into an existing one), anything else with the system's "mv"
// command. A target inside the source is refused. The silent flag changes
// nothing here. Not atomic: a failure half way leaves part of a tree at the
// target.
bool moveFile(const std::string& source, const std::string& target, bool silent);

}  // namespace orvo
