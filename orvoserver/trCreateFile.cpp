/*
 * Creates a directory, creates a file or merely tries to open an existing one, depending on the
 * directory and existOnly flags. These forms share the path, disk usage and application checks.
 * Only the creating file form needs a usable session: it registers a new file there, prepares the
 * encryption header where one applies and makes that session the connection's own.
 */
#include "orvoserver/apps.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/endecio.h"
#include "orvoserver/filehandles.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// C102: creates a file or a directory without opening a handle.
class trCreateFile : public sessionbase {
 public:
  varText path;
  varBool readonly, existOnly, directory;
  varText sessionID;
  varBool silenceCreate;
  varText orvoProcessHash, orvoProcess;
  varInt64 ticketID;
  varInt additionalInfo;

  void setVars() override {
    request(path, readonly, existOnly, directory, sessionID, silenceCreate, orvoProcessHash,
            orvoProcess, ticketID);
    reply(additionalInfo);
  }

  bool process(session& s) override {
    Server& server = s.server();
    // Refusals keep this -1 unless noSession replaces it with -2; the paths that answer success
    // set it to 0.
    additionalInfo.v = -1;
    auto mapped = ServerPath(path.v, s);
    if (!mapped.ok()) return failWarn(s, "{}", mapped.message());
    if (path.v.empty()) return failWarn(s, "Invalid Request");
    const ServerFile& file = *mapped;
    const std::string& sp = file.path;
    // Comes before the file is looked up or opened, so that this request does not work on it
    // during an encryption switch.
    waitForEncryptSwitchingFile(server, sp);

    auto [ok, err] = isWritable(server, 0);
    if (!ok) {
      s.Warn("[trCreateFile] rejected to create the file {}, {}", sp, err);
      return failWarn(s, "over disk usage, rejected to create the file");
    }
    s.Info("createfile: {}, {}, {}", orvoProcess.v, orvoProcessHash.v, sp);
    if (!orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, path.v, "rw").second)
      return failWarn(
          s, "Create a file(directory) '{}' has been failed because of access not allow app", sp);
    const std::string user = server.getUserName(s.userID);
    // Takes precedence over existOnly and returns before the session code, so a directory made
    // here is not registered as created.
    if (directory.isTrue()) {
      // The directory form answers success either way; the log tells.
      if (!beneath::MakeDir(file.folder, file.rel, 0766).ok())
        s.Error("User [{}] Create ad directory '{}' has been failed", user, sp);
      else
        s.Info("User [{}] Created the directory '{}'", user, sp);
      additionalInfo.v = 0;
      return succeed();
    }

    if (!existOnly.isTrue()) {
      // The connection adopts this session below, so it must be one the
      // connection may act on.
      if (!sessionUsable(s, sessionID.v)) return noSession(s, sp);
      // Must be read before Open, whose O_CREAT would make the answer true each time. A file that
      // was already there is not registered, so the session cannot pass it off as its own creation
      // in a silent delete.
      const bool existed = beneath::Exists(file.folder, file.rel);
      if (!existed && !server.hq.hqRegisterCreatedFile(sessionID.v, sp, true, 0))
        return noSession(s, sp);
    }
    // With existOnly the flag O_CREAT is left out, so a missing file is not created. The mode 0666
    // matters only when a file is made.
    auto fd = beneath::Open(file.folder, file.rel, O_RDWR | (existOnly.isTrue() ? 0 : O_CREAT),
                            0666, beneath::Follow::Yes);
    if (!fd.ok()) {
      if (existOnly.isTrue())
        s.Error("User [{}] Open a file '{}' has been failed", user, sp);
      else
        s.Error("User [{}] Create a file '{}' has been failed", user, sp);
    }
    if (!existOnly.isTrue()) {
      // The header is written only if the file was opened and fileEncryptionCheck selects it for
      // encryption.
      auto endec = newEndecFile(server);
      if (fd.ok() && fileEncryptionCheck(server, file, endec.get()).first)
        (void)writeEncryptedHeader(fd->get(), endec.get(), 0);
      // trCheckConnection later stores this value for the user and device.
      s.sessionID = sessionID.v;
      s.Info("User [{}] Create the file '{}'", user, sp);
    }
    additionalInfo.v = 0;
    return succeed();
  }

 private:
  // Shared by an unusable session and a failed registration. The -2 lets the client tell a session
  // problem from the other refusals, which carry -1.
  bool noSession(session& s, const std::string& sp) {
    additionalInfo.v = -2;
    return failWarn(s, "Create the file '{}' has been failed because couldn't found the session ID",
                    sp);
  }
};

}  // namespace

std::unique_ptr<tr> NewTrCreateFile() { return std::make_unique<trCreateFile>(); }

}  // namespace orvo
