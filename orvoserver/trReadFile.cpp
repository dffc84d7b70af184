#include "orvoserver/filehandles.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// R101: reads through a handle; real bytes only for the modes that may see
// them.
class trReadFile : public sessionbase {
 public:
  varInt64 handle;
  varText sessionID;
  varInt32 posLow, posHigh, bytesToRead;
  varText orvoProcessHash, orvoProcess;
  varBytes buffer;
  varInt32 bytesRead;

  void setVars() override {
    request(handle, sessionID, posLow, posHigh, bytesToRead, orvoProcessHash, orvoProcess);
    reply(buffer, bytesRead);
  }

  bool process(session& s) override {
    auto found = lookupFileHandle(s, sessionID.v, handle.v);
    if (!found) {
      s.Warn("trReadFile The file handle is invalid");
      return failWarn(s, "The file handle is invalid");
    }
    const fileHandleInfo& h = found->info;
    const ServerFile& file = found->file;
    // A link put on the way after the open must not lead the reopen out.
    if (auto st = beneath::Stat(file.folder, file.rel, beneath::Follow::Yes); !st.ok()) {
      if (beneath::LeadsOutside(st.status())) return failWarn(s, "{}", kInvalidRequest);
      s.Error("file not exists, {}\n", h.path);
      return failErr(s, "file not exists");
    }
    const int64_t offset = PositionOf(posLow.v, posHigh.v);
    if (h.appMode.empty() || h.appMode == "ao") {
      s.Trace(
          "Return the fake data for the request to read the file '{}'(handle:{}) (process "
          "hash: {})",
          h.path, handle.v, h.processHash);
      return replyPlaceholder(*this, s, file, offset, bytesToRead.v, buffer, bytesRead);
    }
    // The bytes go straight into the reply packet.
    auto got = readContentInto(s, {file, h.flag, h.mode, h.endec.get(), offset, bytesToRead.v},
                               [&](size_t n) { return placeReply(buffer, n); });
    if (auto* r = std::get_if<Refusal>(&got)) return failEx(r->level, s, "{}", r->text);
    buffer.placed(std::get<size_t>(got));
    bytesRead.v = static_cast<int32_t>(buffer.size());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrReadFile() { return std::make_unique<trReadFile>(); }

}  // namespace orvo
