/*
 * Collects a connection's bytes in one buffer and cuts frames off its front. Fill reads until
 * enough is held; then Take copies a frame out, or TakeFrame copies the held part into the packet
 * and reads the rest straight into it. Both end in Drop, which resets the deadline that Arm turns
 * into a time-out before each read.
 */
#include "orvoserver/framereader.h"

#include <algorithm>
#include <cstring>

namespace orvo {

namespace {
constexpr size_t kReadChunk = 4096;
}  // namespace

bool FrameReader::Arm(std::string& err) {
  if (!frameDeadline_) {
    conn_.SetReadTimeout(conn_.readDeadline());
    return true;
  }
  auto left = *frameDeadline_ - clock_.Now();
  if (left <= left.zero()) {
    err = "i/o timeout";
    return false;
  }
  // Rounded up to whole seconds, so 0.3 s left gives a time-out of 1 s, not 0, and capped at the
  // read deadline.
  conn_.SetReadTimeout(
      std::min(std::chrono::ceil<std::chrono::seconds>(left), conn_.readDeadline()));
  return true;
}

bool FrameReader::Fill(size_t want, std::string& err) {
  while (len_ < want) {
    if (!Arm(err)) return false;
    if (len_ == store_.size()) Grow(want);
    long n = conn_.Read(store_.data() + len_, store_.size() - len_, err);
    if (n <= 0) {
      if (n == 0) err = "EOF";
      return false;
    }
    if (len_ == 0) frameDeadline_ = clock_.Now() + conn_.readDeadline();
    len_ += static_cast<size_t>(n);
  }
  return true;
}

std::string FrameReader::Take(size_t n) {
  std::string out(store_.data(), n);
  Drop(n);
  return out;
}

void FrameReader::Drop(size_t n) {
  std::memmove(store_.data(), store_.data() + n, len_ - n);
  len_ -= n;
  if (len_ == 0)
    frameDeadline_.reset();
  else
    frameDeadline_ = clock_.Now() + conn_.readDeadline();
}

bool FrameReader::TakeFrame(uint32_t size, packet& p, size_t& got, std::string& err) {
  const size_t bodySize = size - kFrameHeaderSize;
  p.size = size;
  p.code.assign(store_.data() + 4, 4);
  p.cp = 0;
  // Stays 0 when the body is cut short; the full size is set only after the last byte came.
  p.dataSize = 0;
  char* body = p.room(bodySize);
  size_t have = std::min(len_ - kFrameHeaderSize, bodySize);
  std::memcpy(body, store_.data() + kFrameHeaderSize, have);
  // The frame's deadline holds on while the rest of the body comes.
  std::memmove(store_.data(), store_.data() + kFrameHeaderSize + have,
               len_ - kFrameHeaderSize - have);
  len_ -= kFrameHeaderSize + have;
  got = kFrameHeaderSize + have;
  while (have < bodySize) {
    if (!Arm(err)) return false;
    long n = conn_.Read(body + have, bodySize - have, err);
    if (n <= 0) {
      if (n == 0) err = "EOF";
      return false;
    }
    have += static_cast<size_t>(n);
    got += static_cast<size_t>(n);
  }
  p.dataSize = static_cast<uint32_t>(bodySize);
  Drop(0);  // the deadline as Take leaves it
  return true;
}

// Called with the buffer full and want beyond its size, so the buffer gets bigger each time: want
// 5000 takes it from 0 to 4096, then to 5000 rather than 8192.
void FrameReader::Grow(size_t want) {
  size_t next = std::max(kReadChunk, store_.size() * 2);
  store_.resize(std::min(next, std::max(want, kReadChunk)));
}

}  // namespace orvo
