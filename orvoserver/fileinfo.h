// Operating-system calls behind the information, attribute, time, owner and
// access transactions. Each takes a mapped server path and reaches the entry
// beneath its device folder (beneath.h); none keeps a descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "orvoserver/pathmap.h"

namespace orvo {

// An entry's status read without following a final symbolic link.
struct _tagStat {
  int64_t inode = 0;
  int64_t mode = 0;  // type and permission bits as the system reports them
  int64_t nlink = 0;
  int64_t atime = 0;  // whole seconds since 1970-01-01 UTC
  int64_t mtime = 0;
  int64_t ctime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;  // bytes on disk
};

// 0, or -1 when the status cannot be read.
int getFileInfo(const ServerFile& f, _tagStat& out);
_tagStat ToTagStat(const struct stat& st);

// The client's 32-bit attribute word, kept in the extended attribute
// "user.win.attr" in the machine's byte order; -1 when missing or unreadable.
int32_t getFileXAttr(const ServerFile& f);
// 0 or -1.
int setFileXAttr(const ServerFile& f, int32_t attribute);

// Opens the entry read-write and sets its access and modification times
// (seconds, nanoseconds; UTIME_NOW and UTIME_OMIT keep their meaning).
// The time call's result; -1 when the open fails.
int setUtimens(const ServerFile& f, int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec,
               int64_t mtimeNsec);
// Permission bits only: set-user-ID, set-group-ID and sticky bits from a
// client are dropped. 0 or -1. A final link is followed (inside the folder).
int setChmod(const ServerFile& f, uint32_t mode);
// 0 or -1; a final link is followed.
int setChown(const ServerFile& f, int32_t owner, int32_t group);
// access(2) with read 4, write 2, execute 1, existence 0: 0 or -1.
int setAccess(const ServerFile& f, int mode);

// Whether anything exists at the path (a dangling link counts).
bool EntryExists(const ServerFile& f);

// "<op> <path>: <system error text>" for errno.
std::string OsError(const char* op, const std::string& path, int err);

// Bits 32-63 and 0-31 of a byte count, as the wire's 32-bit halves.
inline int32_t HighHalf(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v) >> 32); }
inline int32_t LowHalf(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v)); }

}  // namespace orvo
