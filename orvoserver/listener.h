// The client port: accept loop, TLS context and the per-connection loop.
//
// Each accepted connection gets its own thread and `session`, and runs a
// strict request/reply loop until the peer leaves, a read times out or a
// frame is refused. A fault while a frame is handled ends that connection
// only. Past max_connections open connections in all, or
// max_connections_per_address from one address, an accepted socket is
// closed at once, with at most one log line a minute while that goes on.
// The listener also runs the housekeeping timer. Listener::Stop exists for
// tests; the daemon never stops it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lumet/status.h"
#include "orvoserver/conn.h"
#include "orvoserver/housekeeping.h"
#include "orvoserver/keysource.h"
#include "orvoserver/server.h"

namespace orvo {

struct ListenerOptions {
  int port = 10080;
  std::string address = "0.0.0.0";
  bool ssl = false;
  std::string ssl_cert_file = "server.crt";
  std::string ssl_pkey_file = "server.key";
  std::string ssl_pkey_password;  // hex of the DEK-enciphered password, or empty
  KeySource* keySource = nullptr;
  std::chrono::seconds readDeadline{600};
  // 0 or less: no limit.
  int64_t maxConnections = 10000;
  int64_t maxConnectionsPerAddress = 256;
  std::chrono::milliseconds housekeepingPeriod{1000};
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Builds the TLS server context: TLS 1.2 and 1.3, the one TLS 1.2 cipher suite, the
// first PEM block of the certificate file as the server certificate and the
// rest as its chain, the key (with its deciphered password when given).
lumet::Result<SslCtxPtr> NewCtxFromFiles(const std::string& certFile, const std::string& keyFile,
                                         const std::string& keyPasswordHex, KeySource* keys);

class Listener {
 public:
  Listener(Server& server, ListenerOptions opts) : server_(server), opts_(std::move(opts)) {}
  ~Listener();

  // Opens the port (and the TLS context); errors carry the log text.
  lumet::Status Open();
  // Accepts until Stop; returns the accept error, if any.
  lumet::Status Serve();
  // The daemon's form: open or exit(1), then serve for ever.
  [[noreturn]] void Run();
  // Closes the port, wakes every connection and waits until all have ended.
  void Stop();
  int boundPort() const { return boundPort_; }

 private:
  void handle(int fd, const std::string& ip);
  void closeListening();
  // Counts the connection in, or answers why it is refused.
  std::optional<std::string> admit(const std::string& ip);
  void release(const std::string& ip);
  void noteRefusal(const std::string& ip, const std::string& why);

  Server& server_;
  ListenerOptions opts_;
  SslCtxPtr ctx_;
  // Only Serve's thread (and Open, before it) changes listenFd_; Stop reads it
  // from another thread, so the close and the shutdown meet under fdMu_.
  std::mutex fdMu_;
  int listenFd_ = -1;
  int boundPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex connMu_;  // guards conns_, active_ and perAddress_
  std::condition_variable connCv_;
  std::set<Conn*> conns_;
  int64_t active_ = 0;
  std::map<std::string, int64_t> perAddress_;
  std::mutex refusalMu_;  // guards the two below
  std::optional<std::chrono::system_clock::time_point> lastRefusalLog_;
  int64_t refusedSinceLog_ = 0;
  std::unique_ptr<Housekeeper> housekeeper_;
};

// The per-connection loop over an accepted connection.
void sessionHandler(Server& server, Conn& conn);

}  // namespace orvo
