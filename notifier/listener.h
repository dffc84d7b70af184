// The push listener: accepts push connections, reads each one's header on a
// task of its own and hands the session to the registry.
//
// The header is bounded: lines of at most maxLineBytes, at most maxLines
// lines, and headerTimeout for all of it; a client that breaks a bound is cut
// off (its connection closed, nothing registered). Accept errors that come
// from load (descriptor or memory exhaustion, aborted handshakes) are logged
// and retried; any other ends Serve.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lumet/status.h"
#include "notifier/registry.h"

namespace notify {

struct headerLimits {
  size_t maxLineBytes = kBufferSize;
  size_t maxLines = 32;
  Millis headerTimeout = std::chrono::seconds(30);
};

class pushListener {
 public:
  explicit pushListener(notifier& registry, headerLimits limits = {});
  ~pushListener();  // Stop, then waits for the header tasks
  pushListener(const pushListener&) = delete;
  pushListener& operator=(const pushListener&) = delete;

  // Binds all IPv4 interfaces at port (0: a free one) and returns the port.
  lumet::Result<int> Listen(int port);
  // Accepts until Stop (ok) or an accept error it cannot ride out.
  lumet::Status Serve();
  void Stop();

  // Reads the header of one accepted connection and registers it.
  void sessionHandler(int conn);

 private:
  notifier& registry_;
  const headerLimits limits_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex tasksMu_;  // guards tasks_
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

// The daemon's listener: binds `port` or ends the process with status 1,
// logs the start and accepts for the life of the process.
[[noreturn]] void listener(notifier& registry, int64_t port);

}  // namespace notify
