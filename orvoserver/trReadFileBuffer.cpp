/*
 * Reads part of a file named by its client path, doing in one request what otherwise takes an open
 * and a read. The path is mapped to a server file and checked for existence, then the process is
 * judged to choose between placeholder and real content. Both ways fill the same two reply fields.
 */
#include "orvoserver/apps.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/filehandles.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// RB01: reads by client path without a handle.
class trReadFileBuffer : public sessionbase {
 public:
  varText path;
  varText sessionID;
  varInt32 posLow, posHigh, bytesToRead;
  varText orvoProcessHash, orvoProcess;
  varBytes buffer;
  varInt32 bytesRead;

  void setVars() override {
    request(path, sessionID, posLow, posHigh, bytesToRead, orvoProcessHash, orvoProcess);
    reply(buffer, bytesRead);
  }

  bool process(session& s) override {
    Server& server = s.server();
    auto mapped = ServerPath(path.v, s);  // an empty path names the device folder
    if (!mapped.ok()) return failWarn(s, "{}", mapped.message());
    const ServerFile& file = *mapped;
    const std::string& sp = file.path;
    // Comes before the process check, so a missing file is reported as such even to a process that
    // would only get placeholder content.
    if (auto st = beneath::Stat(file.folder, file.rel, beneath::Follow::Yes); !st.ok()) {
      if (beneath::LeadsOutside(st.status())) return failWarn(s, "{}", kInvalidRequest);
      s.Error("file not exists, {}\n", sp);
      return failErr(s, "file not exists");
    }
    const int64_t offset = PositionOf(posLow.v, posHigh.v);
    // No handle remembers an earlier decision, so the access mode is worked out anew on each
    // request.
    const std::string mode = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, sp, "").first;
    if (mode.empty() || mode == "ao") {
      s.Trace("Return the fake data for the request to read the file '{}' (process: {})", sp,
              orvoProcess.v);
      return replyPlaceholder(*this, s, file, offset, bytesToRead.v, buffer, bytesRead);
    }
    // The bytes go straight into the reply packet.
    auto endec = newEndecFile(server);
    // The callback reserves room in the reply for the size it is given, and the read fills that
    // room.
    auto got = readContentInto(s, {file, O_RDONLY, 0666, endec.get(), offset, bytesToRead.v},
                               [&](size_t n) { return placeReply(buffer, n); });
    if (auto* r = std::get_if<Refusal>(&got)) return failEx(r->level, s, "{}", r->text);
    // Fixes the buffer at what was really read: 10 bytes asked at position 95 of a 100-byte file
    // leave 5, and bytesRead follows.
    buffer.placed(std::get<size_t>(got));
    bytesRead.v = static_cast<int32_t>(buffer.size());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrReadFileBuffer() { return std::make_unique<trReadFileBuffer>(); }

}  // namespace orvo
