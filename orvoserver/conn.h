// A client connection, plain TCP or TLS, as the connection loop sees it.
//
// A read waits at most the read time-out, which starts as the read deadline
// and which the connection loop shortens while a frame is under way. A TLS
// connection runs its handshake on the first read. A Conn belongs to its connection's thread;
// only Shutdown may be called from another thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace orvo {

class Conn {
 public:
  // Takes ownership of fd. ctx may be null for a plain connection.
  Conn(int fd, SSL_CTX* ctx, std::chrono::seconds readDeadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read (> 0); 0 at end of stream; -1 on error with err set.
  long Read(char* buf, size_t n, std::string& err);
  // Sets the time-out of the following reads (whole seconds, at least one);
  // costs a system call only when the value changes.
  void SetReadTimeout(std::chrono::seconds t);
  std::chrono::seconds readDeadline() const { return readDeadline_; }
  bool WriteAll(std::string_view data, std::string& err);
  // Sends head and body as one frame: one writev on a plain connection, one
  // TLS write through a buffer kept for the next frames on a TLS one.
  bool WriteFrame(std::string_view head, std::string_view body, std::string& err);
  void Close();
  // Wakes a blocked read from another thread (server stop).
  void Shutdown();

  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }

 private:
  // Close (owner thread) and Shutdown (any thread) meet here, so a stop never
  // shuts down a descriptor number that was closed and handed out again.
  std::mutex fdMu_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  std::chrono::seconds readDeadline_;
  std::chrono::seconds readTimeout_{0};
  std::string local_;
  std::string remote_;
  std::string tlsOut_;  // a TLS connection's frame, head and body together
};

}  // namespace orvo
