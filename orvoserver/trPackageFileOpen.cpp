#include "orvoserver/filehandles.h"
#include "orvoserver/packages.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// PF02: opens the client package of this client's platform under a handle
// of the session's ordinary handle table.
class trPackageFileOpen : public sessionbase {
 public:
  varText sessionID;
  varInt64 handle;

  void setVars() override {
    request(sessionID);
    reply(handle);
  }

  bool process(session& s) override {
    if (sessionID.v.empty()) return failErr(s, "session ID is empty");
    Server& server = s.server();
    std::string path;
    auto r = server.db->QueryCol(
        "select real_file_path from smart_upgrade where `default` = 'Y' and type = ? limit 1",
        {PackagePlatform(s.deviceType)});
    if (r.ok() && r->valid()) path = (*r)[0].String();
    const int64_t number = server.hq.hqReserveFileHandle();
    auto fd = OpenPackageFile(path);
    if (!fd.ok()) {
      s.Warn("fail to open file, path={}, {}\n", path, fd.message());
      return failErr(s, "fail to open a file");
    }
    UniqueFd closer(*fd);
    // A session ID that is not this connection's registers nothing.
    if (sessionUsable(s, sessionID.v) &&
        server.hq.hqSetFileHandle(sessionID.v, path, 0, 0666, 0, number, nullptr, "", "")) {
      if (auto h = server.hq.hqGetFileHandle(sessionID.v, number)) {
        h->package = true;
        server.hq.hqUpdateFileHandle(sessionID.v, number, *h);
      }
    }
    handle.v = number;
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrPackageFileOpen() { return std::make_unique<trPackageFileOpen>(); }

}  // namespace orvo
