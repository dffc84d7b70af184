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

// M101: renames within a directory atomically; anything else moves entry by
// entry and carries the source's modification time over to the target.
class trMoveFile : public sessionbase {
 public:
  varText oldPath, newPath, sessionID;
  varBool replaceExist, silenceMove;
  varInt64 ticketID;
  varText orvoProcessHash, orvoProcess, oldClientMountedLetter, newClientMounedLetter;

  void setVars() override {
    request(oldPath, newPath, sessionID, replaceExist, silenceMove, ticketID, orvoProcessHash,
            orvoProcess, oldClientMountedLetter, newClientMounedLetter);
    reply();
  }

  bool process(session& s) override { return globalMoveFile(s); }

 private:
  bool globalMoveFile(session& s) {
    Server& server = s.server();
    if (oldPath.v.empty() || newPath.v.empty()) return failErr(s, kInvalidRequest);
    // A link moves as the link, wherever it points; the target is followed
    // (a move onto a directory, or a link to one, lands inside it).
    auto src = ServerPath(oldPath.v, s, beneath::Follow::No);
    auto dst = ServerPath(newPath.v, s);
    if (!src.ok() || !dst.ok()) return fail(s, kInvalidRequest);
    // The device folder is the client's root, not an entry to move or to
    // move onto.
    if (src->isFolder() || dst->isFolder()) return fail(s, kInvalidRequest);
    const std::string& from = src->path;
    const std::string& to = dst->path;
    auto endec = newEndecFile(server);
    waitForEncryptSwitchingFile(server, from);
    waitForEncryptSwitchingFile(server, to);

    if (refusedByGates(s, *src, *dst, endec.get())) return true;

    auto st = beneath::Stat(src->folder, src->rel, beneath::Follow::No);
    if (!st.ok())
      return failErr(s, "Moving a file from '{}' to '{}' has been failed because can't get the "
                        "source file informaton", from, to);
    const timespec modified = st->st_mtim;
    // A moved link keeps its own times; carrying them would touch its target.
    const bool isLink = S_ISLNK(st->st_mode);
    const bool targetExisted = EntryExists(*dst);
    if (targetExisted && !replaceExist.isTrue())
      return failErr(s, "Target is already exists. Failed to move file from '{}' to '{}'", from,
                     to);

    std::string user = server.getUserName(s.userID);
    if (compareParentPath(from, to) &&
        beneath::Rename(src->folder, src->rel, dst->folder, dst->rel, 0).ok()) {
      if (silenceMove.isTrue() && !targetExisted && !followCreatedMark(s, from, to))
        return failWarn(s, "Renamed the file from '{}' to '{}' has been failed because couldn't "
                           "found the session ID", from, to);
      s.Info("User [{}] Renaming the file from '{}' to '{}'", user, from, to);
      return succeed();
    }

    if (!moveFile(*src, *dst, silenceMove.isTrue()))
      return failErr(s, "Can't moving the file from '{}' to '{}'", from, to);
    s.Info("Moved the file from '{}' to '{}'", from, to);
    if (silenceMove.isTrue()) {
      bool known = server.hq.hqUnregisterCreatedFile(s.sessionID, from);
      if (known && !targetExisted)
        known = server.hq.hqRegisterCreatedFile(s.sessionID, to, false, 0);
      if (!known)
        return failWarn(s, "Can't moving the file from '{}' to '{}' because couldn't found the "
                           "session ID", from, to);
    }
    if (isLink) return succeed();
    timespec ts[2] = {modified, modified};
    if (auto set = beneath::Utimens(dst->folder, dst->rel, ts, beneath::Follow::Yes); !set.ok())
      s.Warn("fail to carry the times over to '{}', {}", to, OsError("chtimes", to, set.errnum()));
    return succeed();
  }

  // The application gates of both paths, add-only rules included, then the
  // revision copies of "rwv". True when the move is refused; the failure
  // reply is set then.
  bool refusedByGates(session& s, const ServerFile& src, const ServerFile& dst,
                      const crypto::CryptoFile* endec) {
    const std::string& from = src.path;
    auto [oldMode, oldOk] = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, oldPath.v, "rw");
    if (!oldOk)
      return failErr(s, "fail to move file '{}', not allowed app[{}]", oldPath.v, orvoProcess.v);
    if (oldMode == "ao" && !(IsTempFile(from) && FileSize(dst, endec) == 0)) {
      s.Info("rejected to move '{}', svcMode={}", oldPath.v, oldMode);
      return failWarn(s, "fail to move '{}', ADD_ONLY app[{}]", oldPath.v, orvoProcess.v);
    }
    auto [newMode, newOk] = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, newPath.v, "rw");
    if (!newOk)
      return failErr(s, "fail to move file '{}', not allowed app[{}]", newPath.v, orvoProcess.v);
    // An add-only process never sees content, so it must not replace any.
    if (newMode == "ao" && FileSize(dst, endec) > 0) {
      s.Info("rejected to move '{}', svcMode={}", newPath.v, newMode);
      return failWarn(s, "fail to move '{}', ADD_ONLY app[{}]", newPath.v, orvoProcess.v);
    }
    if (newMode == "rwv") {
      const ServerConfig& cfg = s.server().cfg.server;
      revision::Roots roots{cfg.service_path, cfg.revision_path};
      revision::makeRevisionFile(roots, from, endec);
      revision::makeRevisionFile(roots, dst.path, endec);
    }
    return false;
  }

  // The created-file mark of a silent rename: off the old name, onto the new.
  static bool followCreatedMark(session& s, const std::string& from, const std::string& to) {
    GroupRegistry& hq = s.server().hq;
    return hq.hqUnregisterCreatedFile(s.sessionID, from) &&
           hq.hqRegisterCreatedFile(s.sessionID, to, false, 0);
  }
};

}  // namespace

std::unique_ptr<tr> NewTrMoveFile() { return std::make_unique<trMoveFile>(); }

}  // namespace orvo
