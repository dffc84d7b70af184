#include "orvoserver/framereader.h"

#include <algorithm>
#include <cstring>

namespace orvo {

namespace {
constexpr size_t kReadChunk = 4096;
}  // namespace

bool FrameReader::Fill(size_t want, std::string& err) {
  while (len_ < want) {
    if (frameDeadline_) {
      auto left = *frameDeadline_ - clock_.Now();
      if (left <= left.zero()) {
        err = "i/o timeout";
        return false;
      }
      conn_.SetReadTimeout(
          std::min(std::chrono::ceil<std::chrono::seconds>(left), conn_.readDeadline()));
    } else {
      conn_.SetReadTimeout(conn_.readDeadline());
    }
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
  std::memmove(store_.data(), store_.data() + n, len_ - n);
  len_ -= n;
  if (len_ == 0)
    frameDeadline_.reset();
  else
    frameDeadline_ = clock_.Now() + conn_.readDeadline();
  return out;
}

void FrameReader::Grow(size_t want) {
  size_t next = std::max(kReadChunk, store_.size() * 2);
  store_.resize(std::min(next, std::max(want, kReadChunk)));
}

}  // namespace orvo
