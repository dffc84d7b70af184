/*
 * Moves bytes over one non-blocking push socket, using poll to bound each wait. Reads refill a
 * buffer that readLine drains byte by byte to build header lines. Frames go through
 * pushSession::send, which sets a fresh deadline, hands the bytes to the buffered writer and
 * flushes it. The writer keeps its first error, so once a send has failed, later sends on that
 * session fail too.
 */
#include "notifier/push_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumet/log.h"
#include "lumet/net.h"

namespace notify {

namespace {

// Waits until fd is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != Deadline::max()) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The cast drops the fraction, so one is added: with 2.7 ms left, poll waits 3. The cap
      // keeps the value within int; a wait that ends early just goes round the loop again.
      ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the I/O call report it
  }
}

std::string OpError(const char* op, int fd, const std::string& why) {
  return fmt::format("{} tcp {}->{}: {}", op, lumet::SockName(fd, false),
                     lumet::SockName(fd, true), why);
}

}  // namespace

lumet::Result<char> bufferedReader::ReadByte() {
  while (pos_ >= buf_.size()) {
    // Grown to full size as room for recv, then cut to what arrived. On end or error it is
    // emptied, so the next call asks the socket again.
    buf_.resize(kBufferSize);
    pos_ = 0;
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      buf_.resize(static_cast<size_t>(n));
      break;
    }
    buf_.clear();
    if (n == 0) return lumet::Status::Error("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return lumet::Status::Error(OpError("read", fd_, std::strerror(errno)));
    }
    // The deadline counts only when nothing is waiting to be read; bytes already received are
    // still delivered after it.
    if (!WaitReady(fd_, POLLIN, deadline_)) {
      timedOut_ = true;
      return lumet::Status::Error(OpError("read", fd_, "i/o timeout"));
    }
  }
  return buf_[pos_++];
}

std::pair<size_t, lumet::Status> bufferedWriter::WriteRaw(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, lumet::Status::Error(OpError("write", fd_, std::strerror(errno)))};
    }
    if (!WaitReady(fd_, POLLOUT, deadline_)) {
      return {done, lumet::Status::Error(OpError("write", fd_, "i/o timeout"))};
    }
  }
  return {done, lumet::Status::OK()};
}

std::pair<size_t, lumet::Status> bufferedWriter::Write(std::string_view p) {
  size_t taken = 0;
  // With 4000 bytes buffered, a write of 5000 first fills the buffer with 96 and flushes it; the
  // other 4904 then go straight to the socket.
  while (p.size() > kBufferSize - buf_.size() && err_.ok()) {
    size_t n;
    if (buf_.empty()) {
      auto [w, st] = WriteRaw(p);
      n = w;
      err_ = st;
    } else {
      n = kBufferSize - buf_.size();
      buf_.append(p.substr(0, n));
      Flush();
    }
    taken += n;
    p.remove_prefix(n);
  }
  if (!err_.ok()) return {taken, err_};
  buf_.append(p);
  return {taken + p.size(), lumet::Status::OK()};
}

lumet::Status bufferedWriter::Flush() {
  if (!err_.ok()) return err_;
  if (buf_.empty()) return err_;
  auto [n, st] = WriteRaw(buf_);
  // After a partial write the unsent rest stays in the buffer, next to the error.
  buf_.erase(0, n);
  err_ = st;
  return err_;
}

pushSession::pushSession(int conn, Millis writeTimeout)
    : reader(conn), writer(conn), conn_(conn), writeTimeout_(writeTimeout) {}

pushSession::~pushSession() { ::close(conn_); }

bool pushSession::send(std::string_view bytes) {
  // One deadline covers the write and the flush together.
  writer.SetDeadline(std::chrono::steady_clock::now() + writeTimeout_);
  auto [n, err] = writer.Write(bytes);
  if (n < bytes.size() || !err.ok()) {
    lumet::Error("fail to send push, sent len={} buffer len={}, {}", n, bytes.size(),
                 err.message());
    return false;
  }
  // A small frame was only copied by Write, so a broken connection first shows here.
  return writer.Flush().ok();
}

std::unique_ptr<pushSession> createPushSession(int conn, Millis writeTimeout) {
  int flags = ::fcntl(conn, F_GETFL, 0);
  if (flags >= 0) ::fcntl(conn, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<pushSession>(conn, writeTimeout);
}

headerLine readLine(bufferedReader& reader, size_t maxBytes) {
  headerLine out;
  size_t raw = 0;
  for (;;) {
    auto b = reader.ReadByte();
    if (!b.ok()) {
      out.err = b.status();
      out.cutOff = reader.TimedOut();
      out.line.clear();  // an unfinished line is lost
      return out;
    }
    char c = *b;
    if (c == '\n') break;
    // Dropped NUL and CR bytes count too, so they can't get a line past the limit. Exactly
    // maxBytes bytes before the LF are still accepted.
    if (++raw > maxBytes) {
      out.err = lumet::Status::Errorf("header line longer than {} bytes", maxBytes);
      out.cutOff = true;
      out.line.clear();
      return out;
    }
    if (c == '\0' || c == '\r') continue;
    out.line += c;
  }
  // A line of just CR LF ends up empty as well.
  if (out.line.empty()) out.err = lumet::Status::Error("No more lines");
  return out;
}

}  // namespace notify
