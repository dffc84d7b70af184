// The revision store: copies of live files below the revision root.
//
// The copy of a file at server path S (below the service root R), made at
// local time T, is
//   revision root + (S without R) + "." + YYYYMMDDhhmmss + milliseconds
// so the revision tree mirrors the device folders of the service root, and a
// copy's name ends in "." and 17 digits. Two copies of one file within the
// same millisecond share the name; the second replaces the first.
//
// Both ends are confined: the live file is reached beneath its device
// folder, the copy is made beneath the same device's folder below the
// revision root (beneath.h), so no link in either tree leads a copy out.
// A copy is the stored bytes unchanged (an encrypted file stays encrypted);
// a symbolic link is copied as a link; see copy.h for how a copy appears
// whole and flushed.
//
// CopyStore is the store start-up installs behind makeRevisionFile. All
// functions are safe from any thread.
#pragma once

#include <string>

#include "lumet/clock.h"
#include "lumet/status.h"
#include "revision/revision.h"

namespace orvo::revision {

// The 17 digits of a copy name for a time, in local time.
std::string RevisionStamp(lumet::Clock::time_point t);
// Whether a name ends in "." and 17 digits (the mark of a copy).
bool HasRevisionStamp(const std::string& name);

// One copy to make: the live file and the path of its copy.
struct Revision {
  std::string src;  // server path of the live file
  std::string dst;  // path of the copy below the revision root

  // Sets dst from src and the time.
  void newRevPath(const Roots& roots, lumet::Clock::time_point now);
  // Makes the copy. Errors: "fail to make revision dir, <cause>" and
  // "fail to make revision file, <cause>".
  lumet::Status Backup(const Roots& roots) const;
};

class CopyStore : public Store {
 public:
  explicit CopyStore(lumet::Clock& clock) : clock_(clock) {}
  // Skips temporary files and files of logical size 0 or less (missing ones
  // included), else makes the copy; the outcome is logged, never returned.
  void makeRevisionFile(const Roots& roots, const std::string& path,
                        const crypto::CryptoFile* endec) override;

 private:
  lumet::Clock& clock_;
};

}  // namespace orvo::revision
