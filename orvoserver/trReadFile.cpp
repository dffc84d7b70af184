#include <sys/stat.h>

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
    auto h = lookupHandle(s, sessionID.v, handle.v);
    if (!h) {
      s.Warn("trReadFile The file handle is invalid");
      return failWarn(s, "The file handle is invalid");
    }
    if (!StillInside(s, h->path)) return failWarn(s, "{}", kInvalidRequest);
    struct stat st {};
    if (::stat(h->path.c_str(), &st) != 0) {
      s.Error("file not exists, {}\n", h->path);
      return failErr(s, "file not exists");
    }
    const int64_t offset = PositionOf(posLow.v, posHigh.v);
    if (h->appMode.empty() || h->appMode == "ao") {
      s.Trace(
          "Return the fake data for the request to read the file '{}'(handle:{}) (process "
          "hash: {})",
          h->path, handle.v, h->processHash);
      return replyPlaceholder(*this, s, h->path, offset, bytesToRead.v, buffer, bytesRead);
    }
    auto got = readContent(s, {h->path, h->flag, h->mode, h->endec.get(), offset, bytesToRead.v});
    if (auto* r = std::get_if<Refusal>(&got)) return failEx(r->level, s, "{}", r->text);
    buffer.v = std::move(std::get<std::string>(got));
    bytesRead.v = static_cast<int32_t>(buffer.v.size());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrReadFile() { return std::make_unique<trReadFile>(); }

}  // namespace orvo
