// What the open, close, read and write transactions share: which client
// session a connection may act on, handle look-ups, request positions, and
// the read of a file's real content by path.
//
// A request names its client session by ID; only a session that the
// connection's own user registered from the connection's host is used, so a
// guessed session ID reaches nobody else's handles. A handle is honoured only
// on a connection whose device folder (IP and MAC) is the one the handle's
// file lies in: another device of the same user behind the same address
// does not reach it. Safe from any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "orvoserver/beneath.h"
#include "orvoserver/hq.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/session.h"
#include "orvoserver/tr.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// The largest count one read may ask for (the largest frame the listener
// accepts).
inline constexpr int64_t kMaxReadCount = 1100000;

// Whether the connection may act on client session `sid` (a session of
// another host raises event "310").
bool sessionUsable(session& s, const std::string& sid);

// The handle, when the session is usable and has it: an ordinary handle or a
// package handle (whose file is no device's).
std::optional<fileHandleInfo> lookupHandle(session& s, const std::string& sid, int64_t handle);

// Whether the connection may use the handle as an ordinary one: not a
// package handle, and its file lies in the connection's device folder.
bool onThisDevice(session& s, const fileHandleInfo& h);

// A handle and its file, reached beneath the connection's device folder.
struct OpenHandle {
  fileHandleInfo info;
  ServerFile file;
};

// An ordinary handle the connection may use (lookupHandle, onThisDevice),
// with its file.
std::optional<OpenHandle> lookupFileHandle(session& s, const std::string& sid, int64_t handle);

// A position from its two halves: high * 2^32 + low read as unsigned.
int64_t PositionOf(int32_t low, int32_t high);

// Whether a read count is refused: 0, or above the limit as an unsigned
// 32-bit value (so every negative count).
bool BadReadCount(int32_t count);

// A failure to reply with, at a log level of the fail family (1 info,
// 2 warning, 3 error, else plain).
struct Refusal {
  int level;
  std::string text;
};

struct ContentRead {
  const ServerFile& file;
  int64_t flag = O_RDONLY;
  uint32_t mode = 0666;
  const crypto::CryptoFile* endec = nullptr;
  int64_t offset = 0;
  int32_t count = 0;
};

// The real bytes of a read by handle or by path, after the placeholder
// decision: switches the file's form when it differs from the wanted one,
// reopens it by path and reads once, the bytes going to room(n), asked for
// once the count is checked (n is at most the count); answers how many came,
// none at and past the end. An encrypted file's bytes are deciphered there.
std::variant<size_t, Refusal> readContentInto(session& s, const ContentRead& r,
                                              const std::function<char*(size_t)>& room);

// The placeholder answer of a read by a process that may not see the bytes.
// Offsets below 0 and counts above the read limit are refused as a real read
// refuses them, so such a reader cannot make the server fill gigabytes of
// spaces.
bool replyPlaceholder(sessionbase& t, session& s, const ServerFile& file, int64_t offset,
                      int32_t count, varBytes& buffer, varInt32& bytesRead);

// Opens a handle's file again with its recorded flags, beneath the device
// folder, a final link followed as open(2) follows it.
lumet::Result<UniqueFd> OpenAgain(const ServerFile& file, int64_t flag, uint32_t mode);

// The system's own text of a failed call (strerror), as the reply texts
// quote it; the whole message for other errors.
std::string SysText(const lumet::Status& st);

}  // namespace orvo
