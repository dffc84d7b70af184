// Helpers the file transactions share: the temporary-file test, the
// same-parent test, placeholder content, and the waits on the registry's
// switching and writing marks.
#pragma once

#include <cstdint>
#include <string>

#include "lumet/status.h"
#include "orvoserver/server.h"

namespace orvo {

// The notice at the start of placeholder content (169 bytes of UTF-8).
extern const std::string kFakeNotice;

// A temporary file: its extension is ".tmp" in any letter case, or its name
// begins with "." or "~", or ends with "~".
bool IsTempFile(const std::string& path);

// Whether both paths name entries of the same directory.
bool compareParentPath(const std::string& a, const std::string& b);

// What a reader without access receives: the notice, then spaces, cut to
// the file's size on disk; fails only when the file's status cannot be read.
lumet::Result<std::string> readFake(const std::string& path, int64_t offset, int64_t count);

// The waits do nothing unless server-side encryption is on; they poll the
// registry every millisecond and never give up.
void waitForEncryptSwitchingFile(Server& server, const std::string& path);
void waitForWritingFile(Server& server, const std::string& sid, const std::string& path);
bool isWritingFile(Server& server, const std::string& sid, const std::string& path);
void resetWritingFile(Server& server, const std::string& sid, const std::string& path);
void releaseEncryptSwitchingFile(Server& server, const std::string& path);

}  // namespace orvo
