#include "orvoserver/conn.h"

#include "lumet/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvo {

namespace {

std::string SslErrorText(SSL* ssl, int rc) {
  // Asked before the queue is emptied, because SSL_get_error looks at the queue itself. Clearing
  // the rest below keeps old entries from distorting the result of the next TLS call.
  int e = SSL_get_error(ssl, rc);
  unsigned long q = ERR_get_error();
  if (q != 0) {
    char buf[256];
    ERR_error_string_n(q, buf, sizeof buf);
    ERR_clear_error();
    return buf;
  }
  // A receive time-out shows up as WANT_READ with EAGAIN. Read sets errno to 0 before its TLS
  // calls, so a 0 here means that no system call failed.
  if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_READ) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "i/o timeout";
    if (errno != 0) return std::strerror(errno);
    return "unexpected end of stream";
  }
  return "tls error " + std::to_string(e);
}

}  // namespace

Conn::Conn(int fd, SSL_CTX* ctx, std::chrono::seconds readDeadline)
    : fd_(fd), readDeadline_(readDeadline) {
  local_ = lumet::SockName(fd, false);
  remote_ = lumet::SockName(fd, true);
  SetReadTimeout(readDeadline);
  if (ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
  }
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (ssl_) {
    if (handshaken_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  std::lock_guard lk(fdMu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Conn::SetReadTimeout(std::chrono::seconds t) {
  // A zero SO_RCVTIMEO would mean waiting without limit.
  t = std::max(t, std::chrono::seconds(1));
  if (t == readTimeout_ || fd_ < 0) return;
  // The time-out holds for every blocking read until it is set again.
  timeval tv{};
  tv.tv_sec = t.count();
  // Remembered on success alone, so a failed call is tried again next time.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) readTimeout_ = t;
}

void Conn::Shutdown() {
  std::lock_guard lk(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

long Conn::Read(char* buf, size_t n, std::string& err) {
  if (ssl_) {
    if (!handshaken_) {
      errno = 0;
      int rc = SSL_accept(ssl_);
      if (rc != 1) {
        err = SslErrorText(ssl_, rc);
        return -1;
      }
      handshaken_ = true;
    }
    errno = 0;
    int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (rc > 0) return rc;
    // The peer ended the TLS session in order; the next line also counts a bare TCP close as the
    // end.
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_SYSCALL && errno == 0) return 0;
    err = SslErrorText(ssl_, rc);
    return -1;
  }
  for (;;) {
    ssize_t rc = ::recv(fd_, buf, n, 0);
    if (rc >= 0) return rc;
    if (errno == EINTR) continue;
    err = (errno == EAGAIN || errno == EWOULDBLOCK) ? "i/o timeout" : std::strerror(errno);
    return -1;
  }
}

bool Conn::WriteFrame(std::string_view head, std::string_view body, std::string& err) {
  if (ssl_) {
    tlsOut_.resize(head.size() + body.size());
    std::memcpy(tlsOut_.data(), head.data(), head.size());
    std::memcpy(tlsOut_.data() + head.size(), body.data(), body.size());
    return WriteAll(tlsOut_, err);
  }
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    // sendmsg takes MSG_NOSIGNAL, which writev cannot: a closed peer then gives EPIPE instead of a
    // SIGPIPE.
    ssize_t rc = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      return false;
    }
    // A send may stop anywhere. With a head of 10 bytes, a body of 100 and 30 sent, the head is
    // used up, first becomes 1, and the body moves on by 20 with 80 left. An empty body is skipped
    // by the same loop.
    auto sent = static_cast<size_t>(rc);
    while (first < 2 && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return true;
}

bool Conn::WriteAll(std::string_view data, std::string& err) {
  while (!data.empty()) {
    long rc;
    if (ssl_) {
      rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (rc <= 0) {
        err = SslErrorText(ssl_, static_cast<int>(rc));
        return false;
      }
    } else {
      rc = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (rc < 0) {
        if (errno == EINTR) continue;
        err = std::strerror(errno);
        return false;
      }
    }
    data.remove_prefix(static_cast<size_t>(rc));
  }
  return true;
}

}  // namespace orvo
