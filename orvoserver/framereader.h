// FrameReader: the bytes of one connection's frames as they arrive.
//
// The buffer grows with the bytes that have come, doubling so that a large
// frame costs a few reallocations, and never with what a header merely
// declares; it is kept for the next frames. Waiting for the first byte of a
// frame may take the connection's read deadline; from that byte on the whole
// frame must come within the read deadline, however the peer spaces its
// bytes. Time is read from the given clock. Used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumet/clock.h"
#include "orvoserver/conn.h"
#include "orvoserver/packet.h"

namespace orvo {

class FrameReader {
 public:
  FrameReader(Conn& conn, const lumet::Clock& clock) : conn_(conn), clock_(clock) {}

  // Reads until at least want bytes are held. False when the stream ended
  // (err "EOF"), failed, or the frame's deadline passed (err "i/o timeout").
  bool Fill(size_t want, std::string& err);

  // The bytes held.
  std::string_view held() const { return {store_.data(), len_}; }
  // Room reserved for them.
  size_t capacity() const { return store_.size(); }

  // The first n held bytes (n <= held().size()); the rest stays for the next
  // frame, whose first bytes they are.
  std::string Take(size_t n);

  // Takes a frame of `size` bytes whose header is held (size >= 8): its size
  // and code into p, its body into p.data, read straight from the connection
  // past what is held so that no byte of the body is copied twice. p.data is
  // only grown, so a connection reusing p allocates its buffer once. got
  // counts the frame's bytes that came. False as Fill.
  bool TakeFrame(uint32_t size, packet& p, size_t& got, std::string& err);

 private:
  void Grow(size_t want);
  // Sets the read time-out the frame's deadline leaves; false when it passed.
  bool Arm(std::string& err);
  // Drops the first n held bytes; the frame deadline follows as for Take.
  void Drop(size_t n);

  Conn& conn_;
  const lumet::Clock& clock_;
  std::string store_;  // [0, len_) holds the bytes read and not yet taken
  size_t len_ = 0;
  std::optional<lumet::Clock::time_point> frameDeadline_;
};

}  // namespace orvo
