// Metadata calls of the client library that Files does not carry: mode bits
// (CHMD), owner (CHOW), times with nanoseconds (UTIM) and to the second by
// local date (S102), and the access test (ACCS). The server answers them with
// result "1" and reports the operating system's outcome in resultValue
// (0 or -1), which these calls hand back; a refusal (result "0") is an error
// with the server's text, a broken exchange "fail to call <code>, <cause>".
//
//   auto rv = SetMode(client, "docs/a.sh", 0755);   // *rv == 0 on success
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"
#include "client/files.h"
#include "lumet/status.h"

namespace orvo::client {

lumet::Result<int16_t> SetMode(Client& c, const std::string& path, int32_t mode);         // CHMD
lumet::Result<int16_t> SetOwner(Client& c, const std::string& path, int32_t uid,
                                int32_t gid);                                            // CHOW
lumet::Result<int16_t> SetTimes(Client& c, const std::string& path, int32_t atimeSec,
                                int32_t atimeNsec, int32_t mtimeSec, int32_t mtimeNsec);  // UTIM
// S102: access and modification times as the server's local date; a year of
// 0 leaves that time to the server's rule (keep the modification time).
lumet::Status SetLocalTimes(Client& c, const std::string& path, const LocalTime& access,
                            const LocalTime& write);
// ACCS: mode is the access(2) mask (4 read, 2 write, 1 execute, 0 exists).
lumet::Result<int16_t> TestAccess(Client& c, const std::string& path, int16_t mode);

}  // namespace orvo::client
