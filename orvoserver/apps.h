// Allowed applications: which client process may touch which path, and how.
//
// orvoCheckProcess reads the rules of the connection's device on every call
// (no cache, so RA00 changes apply at once) and answers the mode of the first
// matching rule, or refuses with one event "201". The genuine client agent
// "tsorvo" with the built-in hash is allowed "rw" without any rule. Safe from
// any thread.
#pragma once

#include <string>
#include <utility>

#include "orvoserver/session.h"

namespace orvo {

// The built-in SHA-256 of the genuine agent program, from the build; the
// configuration (box_orvo agent_hash) may replace it.
const char* DefaultAgentHash();

// (mode in lower case, allowed). An empty requested mode accepts any mode.
std::pair<std::string, bool> orvoCheckProcess(session& s, const std::string& processName,
                                              const std::string& processHash,
                                              const std::string& filePath,
                                              const std::string& requestedMode);

// The folder part of a path: the cleaned path without its last element, "."
// when there is none.
std::string FolderPart(const std::string& path);

}  // namespace orvo
