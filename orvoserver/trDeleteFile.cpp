#include <sys/stat.h>

#include "orvoserver/apps.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/fileinfo.h"
#include "orvoserver/fileops.h"
#include "orvoserver/filetree.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"
#include "revision/revision.h"

namespace orvo {

namespace {

// D101: removes a file, a link (never what it points to) or a whole tree,
// under the application gate, the add-only exception for temporary files and
// the silent-delete rule.
class trDeleteFile : public sessionbase {
 public:
  varText path, sessionID;
  varBool forceDelete, silenceDelete;
  varText trashFolder, folderID, trashID, mountedPath, orvoProcessHash, orvoProcess;
  varInt64 ticketID;
  varText clientMountedLetter;

  void setVars() override {
    request(path, sessionID, forceDelete, silenceDelete, trashFolder, folderID, trashID,
            mountedPath, orvoProcessHash, orvoProcess, ticketID, clientMountedLetter);
    reply();
  }

  bool process(session& s) override { return globalDeleteFile(s); }

 private:
  bool globalDeleteFile(session& s) {
    Server& server = s.server();
    if (path.v.empty() || sessionID.v.empty()) return fail(s, kInvalidRequest);
    // A link is removed as the link, wherever it points.
    auto p = ServerPath(path.v, s, beneath::Follow::No);
    if (!p.ok()) return fail(s, kInvalidRequest);
    const ServerFile& file = *p;
    const std::string& sp = file.path;
    // The device folder is the client's root, not an entry of it.
    if (file.isFolder()) return fail(s, kInvalidRequest);
    // The session ID picks the created-files set that the silent-delete rule
    // consults, so it must be this user's session from this address.
    if (auto [valid, why] = s.sessionValidateCheck(sessionID.v); !valid)
      return failWarn(s, "{}", why);

    auto [mode, allowed] = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, path.v, "rw");
    if (!allowed)
      return failWarn(s, "Delete a file(directory) '{}' has been failed because of access not "
                         "allow app", sp);

    auto st = beneath::Stat(file.folder, file.rel, beneath::Follow::No);
    if (!st.ok()) return failWarn(s, "Can't get the information for '{}'", sp);
    bool isDir = S_ISDIR(st->st_mode);

    if (!isDir && mode == "rwv") {
      auto endec = newEndecFile(server);
      revision::makeRevisionFile({server.cfg.server.service_path, server.cfg.server.revision_path},
                                 sp, endec.get());
    }
    if (mode == "ao" && !IsTempFile(sp)) {
      s.Info("rejected to unlink '{}', svcMode={}", path.v, mode);
      return failWarn(s, "Delete a file(directory) '{}' has been failed because of ADD_ONLY "
                         "folder", sp);
    }

    waitForEncryptSwitchingFile(server, sp);

    if (silenceDelete.isTrue() && !clientMountedLetter.v.empty() &&
        !server.hq.hqIsCreatedFile(sessionID.v, sp))
      return failInfo(s, "Access denied '{}' by policy to prevent ransomware", sp);

    if (isDir) {
      if (!removeDirectory(server, file))
        return failErr(s, "Failed to deleting a directory '{}'", sp);
    } else {
      if (auto gone = beneath::Remove(file.folder, file.rel, 0); !gone.ok())
        return failErr(s, "Failed to deleting a file '{}'. error: {}", sp,
                       OsError("remove", sp, gone.errnum()));
      (void)isWritable(server, -FreedBytes(*st));
    }

    std::string user = server.getUserName(s.userID);
    if (silenceDelete.isTrue())
      s.Info("User [{}] Deleted a file '{}' as silencely", user, sp);
    else
      s.Info("User [{}] Deleted the file '{}'", user, sp);
    server.hq.hqUnregisterCreatedFile(sessionID.v, sp);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrDeleteFile() { return std::make_unique<trDeleteFile>(); }

}  // namespace orvo
