/*
 * Creates a directory below the client's mapped folder after the disk usage and application checks
 * have passed, then records it in the session's set of created files. The refusals before MakeDir
 * leave the disk untouched. That set matters later: a silent delete in trDeleteFile consults it.
 */
#include "orvoserver/apps.h"
#include "orvoserver/filehandles.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// C101: makes one directory and marks it as created by the session.
class trCreateDirectory : public sessionbase {
 public:
  varText dir;
  varText sessionID;
  varInt64 ticketID;
  varText orvoProcessHash, orvoProcess;

  void setVars() override {
    request(dir, sessionID, ticketID, orvoProcessHash, orvoProcess);
    reply();
  }

  bool process(session& s) override {
    Server& server = s.server();
    auto mapped = ServerPath(dir.v, s);
    if (!mapped.ok()) return failWarn(s, "{}", mapped.message());
    if (dir.v.empty()) return fail(s, "Invalid Request");
    const ServerFile& file = *mapped;
    const std::string& sp = file.path;
    auto [ok, err] = isWritable(server, 0);
    if (!ok) {
      s.Warn("[trCreateDirectory] rejected to create the dir {}, {}", sp, err);
      return fail(s, "over disk usage, rejected to create the dir");
    }
    // The application check gets the path as the client sent it, while logs and the registry use
    // the server path.
    if (!orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, dir.v, "rw").second)
      return failErr(
          s, "Create a file(directory) '{}' has been failed because of access not allow app", sp);
    // Gives an existing entry its own message; MakeDir can still fail if another request creates
    // the name in between.
    if (beneath::Exists(file.folder, file.rel))
      return failWarn(s, "Can't create a directory '{}', it's exists already", sp);
    if (auto made = beneath::MakeDir(file.folder, file.rel, 0766); !made.ok()) {
      // A path that leads out of the folder gets the general refusal, without the system error
      // text.
      if (beneath::LeadsOutside(made)) return failWarn(s, "{}", kInvalidRequest);
      return failErr(s, "Failed to creating the directory '{}'. error: {}", sp, SysText(made));
    }
    // Usability is tested first, so nothing is registered under a session this connection may not
    // use.
    if (!sessionUsable(s, sessionID.v) ||
        !server.hq.hqRegisterCreatedFile(sessionID.v, sp, false, 0))
      return failErr(
          s, "Created the directory '{}' has been failed because couldn't found the session ID",
          sp);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrCreateDirectory() { return std::make_unique<trCreateDirectory>(); }

}  // namespace orvo
