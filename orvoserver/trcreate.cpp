/*
 * Turns a raw frame into a transaction object ready to run. The first overload cuts the frame into
 * a packet and passes it to the second, which checks the code, the session and the idle time in
 * that order before making the object.
 */
#include "orvoserver/trtable.h"

namespace orvo {

lumet::Result<std::unique_ptr<tr>> trcreate(std::string_view frame, session& s) {
  if (frame.size() < kFrameHeaderSize || getU32(frame.data()) < kFrameHeaderSize)
    return lumet::Status::Error("Can't recognized packet");
  packet p;
  p.size = getU32(frame.data());
  p.code.assign(frame.substr(4, 4));
  p.dataSize = p.size - kFrameHeaderSize;
  p.data.assign(frame.substr(kFrameHeaderSize, p.dataSize));
  // substr stops at the end of the frame, so the size is set again to the bytes really held: 10
  // declared with 6 present gives 6.
  p.dataSize = static_cast<uint32_t>(p.data.size());
  return trcreate(std::move(p), s);
}

lumet::Result<std::unique_ptr<tr>> trcreate(packet p, session& s) {
  using lumet::Status;

  s.Info("cmd : {}(clientAddress: {} logined: {} userID: {})", p.code, s.clientAddress,
         s.logined, s.userID);

  const TrCode* row = FindTrCode(p.code);
  if (!row)
    return Status::Errorf("The TR '{}' not allowed to processing in the Box Orvo mode", p.code);
  if (!s.isLocal() && s.sessionID.empty() && !row->beforeSession)
    return Status::Errorf("The TR '{}' not allowed, login first", p.code);

  Server& srv = s.server();
  if (srv.tr_session_timeout > 0 && !s.sessionID.empty()) {
    int64_t now = srv.clock->UnixSeconds();
    // A lastTime of 0 means no earlier timed request, so the first one can't expire.
    if (s.lastTime != 0 && now - s.lastTime > srv.tr_session_timeout) {
      s.Error("session timeout, cmd={}, sessionID={} userID={}", p.code, s.sessionID, s.userID);
      srv.hq.hqUnregisterClientSession(s.sessionID);
      auto t = NewTrError("session timeout");
      static_cast<base&>(*t).pkt = std::move(p);
      return t;
    }
    s.lastTime = now;
  }

  if (!row->make) return Status::Errorf("Unrecognized TR code {}", p.code);
  std::unique_ptr<tr> t = row->make();
  auto& b = static_cast<base&>(*t);
  b.pkt = std::move(p);
  b.enc = row->enc;
  return t;
}

}  // namespace orvo
