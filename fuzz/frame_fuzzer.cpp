// Frames off the socket: the connection loop's framing (size, code, body),
// admission, body decryption with a fixed session key and the request
// decoding of every transaction in the code table, then the reply encoding.
// Transactions are not processed: that needs the database.
//
// Input: byte 0 picks the code (the last value keeps the code the input
// carries), byte 1 holds flags, the rest is the body or, with kRawStream, the
// byte stream as the socket delivers it (frames as given, many per input).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "orvoserver/conn.h"
#include "orvoserver/framereader.h"
#include "orvoserver/tr.h"
#include "orvoserver/trtable.h"

namespace {

constexpr uint8_t kRemote = 1;     // client 10.0.0.9, else 127.0.0.1
constexpr uint8_t kLongKey = 2;    // 32-byte key (AES-256), else 16 bytes
constexpr uint8_t kSeal = 4;       // encipher the body, so decoders see the input
constexpr uint8_t kRawStream = 8;  // the input is the stream itself
constexpr uint8_t kNoSession = 16;

using namespace orvo;

// Serves the stream as the connection loop does, without process().
void Serve(Server& server, Conn& conn, session& s) {
  FrameReader in(conn, *server.clock);
  std::string err;
  for (;;) {
    if (!in.Fill(4, err)) return;
    uint32_t size = getU32(in.held().data());
    if (size > kMaxFrameSize) return;
    if (!in.Fill(size, err)) return;
    std::string frame = in.Take(size);
    auto created = trcreate(frame, s);
    if (!created.ok()) return;
    tr& t = **created;
    t.init(s);
    t.setLogID(s.logID);
    t.setUserID(s.userID);
    t.setVars();
    t.setReq();
    packet& reply = t.setRes();
    (void)reply.frame();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz::QuietLog(), true);
  (void)ready;
  if (size < 2) return 0;
  auto codes = TrCodes();
  const size_t pick = data[0] % (codes.size() + 1);
  const uint8_t flags = data[1];
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string key = (flags & kLongKey) ? std::string("0123456789abcdef0123456789ABCDEF")
                                       : std::string("fedcba9876543210");
  std::string stream;
  if (flags & kRawStream) {
    stream = rest;
    if (pick < codes.size() && stream.size() >= 8) stream.replace(4, 4, codes[pick].code);
  } else {
    packet body;
    body.append(rest);
    if (flags & kSeal) body.encryptData(key);
    putU32(stream, body.dataSize + kFrameHeaderSize);
    stream += pick < codes.size() ? std::string(codes[pick].code) : std::string("ZZZZ");
    stream += body.data;
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // A stream beyond the socket buffer is cut where the buffer is full.
  size_t off = 0;
  while (off < stream.size()) {
    ssize_t n = ::send(fds[1], stream.data() + off, stream.size() - off, MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);

  // One server for the run, as one daemon serves every connection.
  static lumet::FakeClock clock = lumet::FakeClock::AtUnix(1700000000);
  static Server& server = *[] {
    auto* srv = new Server;
    srv->clock = &clock;
    return srv;
  }();
  Conn conn(fds[0], nullptr, std::chrono::seconds(5));
  session s(server);
  s.Init("127.0.0.1:10080", (flags & kRemote) ? "10.0.0.9:4000" : "127.0.0.1:4000");
  s.securityKey = key;
  if (!(flags & kNoSession)) s.sessionID = "7";
  Serve(server, conn, s);
  s.Release();
  return 0;
}
