// Copying one directory entry into another directory so that the new entry
// appears whole or not at all, and only once it is on the device.
//
// The source and the target are named by an open directory and one name
// each, so nothing is resolved again by path: the caller has confined both
// directories (beneath.h) and the names are single elements that are never
// followed.
//
// - A symbolic link is copied as a link by "cp -d --preserve=all" (started
//   without a shell; the two directories reach cp as /proc/<pid>/fd paths of
//   the open descriptors).
// - A regular file's bytes go into a new unnamed file of the target
//   directory (O_TMPFILE; where the file system has none, a temporary named
//   ".orvo-rev.<hex>", which the cleaning pass takes for an invalid copy),
//   copied by the kernel (copy_file_range, else sendfile, else read/write)
//   and flushed with fsync before the file takes a name.
// - Either way the entry takes its name by a rename, which replaces what is
//   there in one step, and the target directory is flushed afterwards.
// Anything else (a directory, a FIFO, a device) is refused.
//
// Safe from any thread; keeps no state but a counter for temporary names.
#pragma once

#include <string>

#include "lumet/status.h"

namespace orvo::revision {

// Copies fromDir/fromName to toDir/toName (both directory descriptors may be
// O_PATH). Errors: "fail to open src file, ...", "fail to create dst file,
// ...", "fail to copy, ...", "fail to sync dst file, ...", or cp's own
// complaint; a failure leaves toName as it was.
lumet::Status PlaceCopy(int fromDir, const std::string& fromName, int toDir,
                        const std::string& toName);

// fsync of a directory given by any descriptor of it (O_PATH included).
lumet::Status SyncDir(int dir);

}  // namespace orvo::revision
