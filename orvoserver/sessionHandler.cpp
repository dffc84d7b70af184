#include <cstring>
#include <optional>
#include <utility>

#include "lumet/errors.h"
#include "lumet/log.h"
#include "orvoserver/listener.h"
#include "orvoserver/tr.h"

namespace orvo {

namespace {

constexpr size_t kReadChunk = 4096;

// Reads until buf holds at least want bytes. Returns false when the
// stream ended (err empty) or failed (err set).
bool Fill(Conn& conn, std::string& buf, size_t want, std::string& err) {
  size_t have = buf.size();
  if (have >= want) return true;
  // Once the frame size is known the rest of it is read into place. The
  // buffer grows once per call: growing it per read would clear the unread
  // tail of a large frame again after every short read.
  buf.resize(std::max(want, have + kReadChunk));
  while (have < want) {
    long n = conn.Read(buf.data() + have, buf.size() - have, err);
    if (n <= 0) {
      buf.resize(have);
      if (n == 0) err = "EOF";
      return false;
    }
    have += static_cast<size_t>(n);
  }
  buf.resize(have);
  return true;
}

void ServeFrames(Server& server, Conn& conn, session& s) {
  const std::string& remote = conn.remoteAddress();
  std::string buf;  // bytes read and not yet consumed, kept across frames
  std::string err;
  for (;;) {
    if (!Fill(conn, buf, 4, err)) {
      if (err != "EOF") s.Error("fail to read, {}", err);
      return;
    }
    uint32_t size = getU32(buf.data());
    if (size > kMaxFrameSize) {
      if (buf.compare(0, 4, "GET ") == 0)
        s.Errorln(std::source_location::current(), "Client", remote,
                  "seems seeking the server, and we ignore it");
      else
        s.Errorln(std::source_location::current(), "Client", remote,
                  "requested the packet has size", size, "is something wrong");
      return;
    }
    if (!Fill(conn, buf, size, err)) {
      std::string code = buf.size() >= 8 ? buf.substr(4, 4) : "Unrecognized";
      s.Warn("client {} disconnected, expected receive packet {} bytes but only {} bytes. "
             "user='{}', TR='{}', {}\n",
             remote, size, buf.size(), server.getUserName(s.userID), code, err);
      return;
    }
    std::string frame = buf.substr(0, size);
    buf.erase(0, size);

    auto created = trcreate(frame, s);
    if (!created.ok()) {
      s.Error("fail to create TR, {}", created.message());
      return;
    }
    tr& t = **created;
    t.init(s);
    t.setLogID(s.logID);
    t.setUserID(s.userID);
    t.setVars();
    t.setReq();
    if (!t.process(s)) {
      s.Warn("tr process result is false");
      return;
    }
    packet& reply = t.setRes();
    if (!conn.WriteAll(reply.frame(), err)) {
      s.Error("fail to write, {}", err);
      return;
    }
  }
}

}  // namespace

void sessionHandler(Server& server, Conn& conn) {
  session s(server);
  s.Init(conn.localAddress(), conn.remoteAddress());
  s.Info("connected from {}\n", conn.remoteAddress());
  // Every way out of the loop, a fault included, ends in the clean-up below.
  std::optional<std::pair<std::string, std::string>> fault;
  try {
    ServeFrames(server, conn, s);
  } catch (const lumet::Fault& f) {
    fault.emplace(f.what(), f.stack());
  } catch (const std::exception& e) {
    fault.emplace(e.what(), lumet::CallStack());
  } catch (...) {
    fault.emplace("unknown fault", lumet::CallStack());
  }
  conn.Close();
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
