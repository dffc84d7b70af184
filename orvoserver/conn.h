// A client connection, plain TCP or TLS, as the connection loop sees it.
//
// Every read waits at most the read deadline. A TLS connection runs its
// handshake on the first read. A Conn belongs to its connection's thread;
// only Shutdown may be called from another thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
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
  bool WriteAll(std::string_view data, std::string& err);
  void Close();
  // Wakes a blocked read from another thread (server stop).
  void Shutdown();

  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  std::string local_;
  std::string remote_;
};

}  // namespace orvo
