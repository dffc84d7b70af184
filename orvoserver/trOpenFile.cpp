#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "orvoserver/apps.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/endecio.h"
#include "orvoserver/filehandles.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// O101: a handle on a file, opening or creating it. The handle records how
// later reads and writes reopen the file and what the calling process may
// see of it.
class trOpenFile : public sessionbase {
 public:
  varText path;
  varBool readonly, existOnly, directory;
  varText sessionID;
  varBool silenceMode;
  varInt64 ticketID;
  varText clientMountedLetter;
  varInt32 processHash;
  varText orvoProcessHash, orvoProcess;
  varInt64 handle;

  void setVars() override {
    request(path, readonly, existOnly, directory, sessionID, silenceMode, ticketID,
            clientMountedLetter, processHash, orvoProcessHash, orvoProcess);
    reply(handle);
  }

  bool process(session& s) override {
    Server& server = s.server();
    auto mapped = ServerPath(path.v, s);
    if (!mapped.ok()) return failWarn(s, "{}", mapped.message());
    auto [valid, reason] =
        server.hq.hqSessionValidateCheck(sessionID.v, s.userID, s.clientHost(), server.events);
    if (!valid) return failWarn(s, "{}", reason);
    if (path.v.empty()) return failWarn(s, "Invalid Request");
    const ServerFile& file = *mapped;
    const std::string& sp = file.path;
    waitForEncryptSwitchingFile(server, sp);

    int64_t flag = 0;
    if (!existOnly.isTrue()) {
      auto [ok, err] = isWritable(server, 0);
      if (!ok) {
        s.Warn("[trOpenFile] rejected to create the file {}, {}", sp, err);
        return failWarn(s, "over disk usage, rejected to create the file");
      }
      flag = O_CREAT;
    }
    // Taken before this open registers the path itself.
    const bool created = server.hq.hqIsCreatedFile(sessionID.v, sp);
    if (!directory.isTrue() && !readonly.isTrue() && (!silenceMode.isTrue() || created))
      flag |= O_RDWR;

    auto endec = newEndecFile(server);
    const std::string appMode =
        orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, path.v, "").first;
    const int64_t logicalSize = appMode == "ao" ? FileSize(file, endec.get()) : 0;
    if (appMode.starts_with("rw")) {
      flag |= O_RDWR;
    } else if (existOnly.isTrue() && (flag & O_RDWR) && appMode != "ao" &&
               server.hq.hqIsCreatedFile(s.sessionID, sp)) {
      return failInfo(s, "Can't open the file as a read-write mode");
    } else if (appMode == "ao" && logicalSize == 0) {
      flag |= O_RDWR;
    }
    const bool existed = beneath::Exists(file.folder, file.rel);
    // An add-only process sees placeholder content, so it must not write
    // over content it did not create (W101 refuses such handles).
    const bool foreignContent =
        !created && existed && (appMode == "ao" ? logicalSize : FileSize(file, endec.get())) > 0;
    const int64_t handleNo = server.hq.hqReserveFileHandle();
    auto fd = beneath::Open(file.folder, file.rel, static_cast<int>(flag), 0666,
                            beneath::Follow::Yes);
    if (!fd.ok()) {
      s.Warn("fail to open file, {}\n", SysText(fd.status()));
      // A link put on the way since the mapping leads nowhere outside.
      if (beneath::LeadsOutside(fd.status())) return failWarn(s, "{}", kInvalidRequest);
      if (!existOnly.isTrue()) {
        if (directory.isTrue()) return failErr(s, "Create a directory '{}' has been failed", sp);
        return failErr(s, "Create a file '{}' has been failed", sp);
      }
      // Nothing to hand out a handle for.
      const int err = fd.status().errnum();
      if (err == ENOENT || err == ENOTDIR) return failErr(s, "file not exists");
    }
    // A new file starts in the form files are wanted in, so that its first
    // write switches nothing; content that exists keeps its form until then.
    if (!existOnly.isTrue() && !directory.isTrue() && fd.ok() &&
        encryptionWanted(server, endec.get()))
      (void)writeEncryptedHeader(fd->get(), endec.get(), 0);  // refused for plain content

    fileHandleInfo info;
    info.flag = flag;
    info.mode = 0666;
    info.path = sp;
    struct stat st {};
    info.size = fd.ok() && ::fstat(fd->get(), &st) == 0 ? st.st_size : 0;
    info.processHash = static_cast<uint32_t>(processHash.v);
    info.appMode = appMode;
    info.endec = endec;
    info.hadForeignContent = foreignContent;
    if (!server.hq.hqSetFileHandle(sessionID.v, handleNo, std::move(info)))
      return failErr(s, "Create a {} '{}' has been failed",
                     directory.isTrue() ? "directory" : "file", sp);
    // Only an entry this open made counts as created by the session: marking
    // an existing file would let silent deletes and add-only writes reach it.
    if (!existOnly.isTrue() && !existed) {
      const char* kind = directory.isTrue() ? "directory" : "file";
      if (!server.hq.hqRegisterCreatedFile(sessionID.v, sp, !silenceMode.isTrue(), 0))
        return failWarn(s,
                        "Create the {} '{}' has been failed because couldn't found the session ID",
                        kind, sp);
      s.Info("User [{}] Create the {} '{}'", server.getUserName(s.userID), kind, sp);
    }
    handle.v = handleNo;
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrOpenFile() { return std::make_unique<trOpenFile>(); }

}  // namespace orvo
