// The start-up's calls into the services that own later steps. Each is one
// function with its own source file, so the sequence stays complete while a
// service is still a no-op.
#pragma once

#include <string>

#include "lumet/status.h"
#include "orvoserver/server.h"

namespace orvo {

// Loads the user-name cache.
lumet::Status loadUserNames(Server& server);
// Reads the account settings (password change term, lock-out threshold and
// hold) from the global properties.
void applyAccountSettings(Server& server);
// Starts the disk monitor behind the storage gate.
lumet::Status startDiskMonitor(Server& server);
// Starts the revision store's cleaning task.
void startRevisionTask(Server& server);
// Runs the integrity check of the installed server files to its end.
void runIntegrityCheck(Server& server);
// Copies a directory tree, deciphering encrypted files on the way.
lumet::Status runCopyTool(Server& server, const std::string& src, const std::string& dst);

}  // namespace orvo
