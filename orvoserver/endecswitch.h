// Switching a stored file between plain and encrypted form, durably.
//
// The converted copy is written into the switching directory, given the live
// file's mode bits, owner, extended attributes and times, flushed to the
// device, and renamed over the live name (the switching directory and the
// live folder must be on one file system); the live name's directory is
// flushed after. Whenever the process dies, the live name therefore holds
// the file whole in its old or in its new form. What a death may leave
// behind is a temporary file named "encrypt" or "decrypt" and digits, which
// removeSwitchLeftovers clears at the next start.
//
// A copy is only renamed into place when the live file did not change while
// it was made (a change starts the copy again), but these steps know nothing
// of the registry: the caller makes sure that no other switch of the same
// file runs at the same time and that writers wait (encryptFile,
// decryptFile). The functions keep no state; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumet/status.h"
#include "orvoserver/beneath.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// Called at each step of a switch, for tests that stop it there: "created"
// (the temporary file exists), "flushed" (the copy is complete and on the
// device), "renamed" (the copy is the live file), "synced" (the live name's
// directory is flushed). Also "start" and "busy" from encryptFile and
// decryptFile (endecio.h).
using SwitchHook = std::function<void(std::string_view step)>;

struct SwitchOutcome {
  enum Kind {
    Converted,      // the live name now holds the other form
    AlreadyInForm,  // nothing to do: the file has the wanted form
    ConvertFailed,  // the copy could not be made; the file is as it was
    RenameFailed,   // the copy could not take the live name; the file is as it was
  };
  Kind kind;
  // Why it failed; for Converted, a failure to flush the directory.
  lumet::Status error;
};

// Switches the regular file at `rel` below `folder` (a final symbolic link is
// not followed: see liveEntry) to the encrypted form (encrypt) or to the
// plain form, through a temporary file in `temp`. No temporary file stays
// behind unless removing it fails.
SwitchOutcome switchFileForm(const beneath::Folder& temp, const beneath::Folder& folder,
                             const std::string& rel, const crypto::CryptoFile& cipher, bool encrypt,
                             const SwitchHook& hook = {});

// The entry that holds the content of `rel`: `rel` itself, or, when it is a
// symbolic link, what the link leads to, as a path below the same folder
// (EXDEV when that lies outside). A switch replaces this entry, so a link
// keeps pointing at its file.
lumet::Result<std::string> liveEntry(const beneath::Folder& folder, const std::string& rel);

// Whether a name is one a switch gives its temporary files.
bool IsSwitchTempName(std::string_view name);

// Removes the temporary files that switches left in the switching
// directory; answers the names removed.
lumet::Result<std::vector<std::string>> removeSwitchLeftovers(const std::string& tempPath);

}  // namespace orvo
