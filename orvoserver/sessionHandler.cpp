/*
 * Serves one connection from accept to close: each frame is read, turned into a transaction,
 * processed and answered before the next one is read. The session carries state from one
 * transaction to the next, and one buffer travels through them all. A read, create, process or
 * write failure ends the loop, and exceptions are caught outside it, so the same clean-up follows
 * either way.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include "lumet/errors.h"
#include "lumet/log.h"
#include "orvoserver/framereader.h"
#include "orvoserver/listener.h"
#include "orvoserver/tr.h"

namespace orvo {

namespace {

// Keeps the registry's count of the connections that carry a session ID in
// step with the session's ID, which L901 and C102 may change.
class SessionCarrier {
 public:
  explicit SessionCarrier(GroupRegistry& hq) : hq_(hq) {}
  // Runs on each return from ServeFrames and also when an exception unwinds it, so the registry's
  // count drops even after a fault.
  ~SessionCarrier() { hq_.hqDetachConnection(carried_); }
  void Follow(const std::string& sid) {
    // Called after each transaction; an unchanged ID must not be attached twice, or the single
    // detach at the end would leave the count too high.
    if (sid == carried_) return;
    hq_.hqDetachConnection(carried_);
    hq_.hqAttachConnection(sid);
    carried_ = sid;
  }

 private:
  GroupRegistry& hq_;
  std::string carried_;
};

void ServeFrames(Server& server, Conn& conn, session& s) {
  const std::string& remote = conn.remoteAddress();
  FrameReader in(conn, *server.clock);
  SessionCarrier carrier(server.hq);
  // The connection's request and reply buffer: each transaction takes it
  // over and hands it back with its reply, so bulk frames reuse it.
  packet buffer;
  std::string err;
  for (;;) {
    if (!in.Fill(4, err)) {
      // A peer that closes between frames gives "EOF", the normal end of a connection, which is
      // not logged as an error.
      if (err != "EOF") s.Error("fail to read, {}", err);
      return;
    }
    uint32_t size = getU32(in.held().data());
    if (size > kMaxFrameSize) {
      // An HTTP request has no size field, so its first four letters were read as the size.
      if (in.held().starts_with("GET "))
        s.Errorln(std::source_location::current(), "Client", remote,
                  "seems seeking the server, and we ignore it");
      else
        s.Errorln(std::source_location::current(), "Client", remote,
                  "requested the packet has size", size, "is something wrong");
      return;
    }
    // The warning when the peer leaves inside a frame.
    const auto lost = [&](std::string_view code, size_t got) {
      s.Warn("client {} disconnected, expected receive packet {} bytes but only {} bytes. "
             "user='{}', TR='{}', {}\n",
             remote, size, got, server.getUserName(s.userID), code, err);
    };
    // The size counts its own four bytes. A frame shorter than a full header is awaited only to
    // its own length, as waiting for more would stall on bytes the peer never sends.
    const size_t headSize = std::min<size_t>(size, kFrameHeaderSize);
    if (!in.Fill(headSize, err)) {
      std::string_view held = in.held();
      // The transaction code sits in bytes 4 to 7, so it can be named only once 8 bytes have
      // arrived; with 6 held, the warning says "Unrecognized".
      return lost(held.size() >= 8 ? held.substr(4, 4) : "Unrecognized", held.size());
    }
    std::optional<lumet::Result<std::unique_ptr<tr>>> created;
    if (size < kFrameHeaderSize) {
      created.emplace(trcreate(in.Take(size), s));
    } else {
      // Copied out before TakeFrame consumes the held bytes, so that the warning can still name
      // the code if the body is cut short.
      const std::string code(in.held().substr(4, 4));
      size_t got = 0;
      if (!in.TakeFrame(size, buffer, got, err)) return lost(code, got);
      created.emplace(trcreate(std::move(buffer), s));
    }
    if (!created->ok()) {
      s.Error("fail to create TR, {}", created->message());
      return;
    }
    tr& t = ***created;
    t.init(s);
    t.setLogID(s.logID);
    t.setUserID(s.userID);
    t.setVars();
    t.setReq();
    const bool answered = t.process(s);
    // Done before the result is looked at, so an ID changed by a transaction that then fails is
    // still followed, and detached on return.
    carrier.Follow(s.sessionID);
    if (!answered) {
      s.Warn("tr process result is false");
      return;
    }
    packet& reply = t.setRes();
    const auto header = reply.header();
    if (!conn.WriteFrame({header.data(), header.size()}, reply.body(), err)) {
      s.Error("fail to write, {}", err);
      return;
    }
    // The reply belongs to the transaction, which is destroyed at the end of this pass, so the
    // buffer has to be moved out now.
    buffer = std::move(reply);
  }
}

}  // namespace

void sessionHandler(Server& server, Conn& conn) {
  session s(server);
  s.Init(conn.localAddress(), conn.remoteAddress());
  server.liveSessions.Add(&s);
  s.Info("connected from {}\n", conn.remoteAddress());
  // Every way out of the loop, a fault included, ends in the clean-up below.
  std::optional<std::pair<std::string, std::string>> fault;
  try {
    ServeFrames(server, conn, s);
  } catch (const lumet::Fault& f) {
    fault.emplace(f.what(), f.stack());
  } catch (const std::exception& e) {
    // Only lumet::Fault brings a stack of its own; for other exceptions it is taken here, in the
    // handler.
    fault.emplace(e.what(), lumet::CallStack());
  } catch (...) {
    fault.emplace("unknown fault", lumet::CallStack());
  }
  conn.Close();
  // LiveSessions holds a plain pointer to this local object, so it must be removed before the
  // function returns. Remove waits for a running ForEach, after which no sweep can reach the
  // session.
  server.liveSessions.Remove(&s);
  s.Release();
  if (s.isLocal())
    s.Trace("closed from {}\n", conn.remoteAddress());
  else
    s.Info("closed from {}\n", conn.remoteAddress());
  if (fault) {
    s.Error("Exception occurred while processing packet from the client '{}'", s.clientAddress);
    lumet::Critical("{}\n{}", fault->first, fault->second);
  }
}

}  // namespace orvo
