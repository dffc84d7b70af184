// One push connection: the header it sent and the frames written to it.
//
// The socket is non-blocking; every read and write waits with poll against a
// deadline, so a silent or stalled client costs at most the time the caller
// allows. A pushSession owns its socket and closes it when destroyed.
// Not thread-safe: the header is read by the connection's task, and after
// registration the session is only used with the registry's locks held.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumet/status.h"

namespace notify {

using Millis = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

constexpr size_t kBufferSize = 4096;

// Reads a socket through a 4096-byte buffer.
class bufferedReader {
 public:
  explicit bufferedReader(int fd) : fd_(fd) {}
  void SetDeadline(Deadline d) { deadline_ = d; }
  // One byte. Errors: "EOF", the socket's error, or a time-out (TimedOut()).
  lumet::Result<char> ReadByte();
  bool TimedOut() const { return timedOut_; }

 private:
  int fd_;
  Deadline deadline_ = Deadline::max();
  std::string buf_;
  size_t pos_ = 0;
  bool timedOut_ = false;
};

// Writes a socket through a 4096-byte buffer with the semantics of a classic
// buffered writer: a write that fits is only copied (its failure shows at
// Flush); a larger one goes to the socket directly. The first error sticks.
class bufferedWriter {
 public:
  explicit bufferedWriter(int fd) : fd_(fd) {}
  void SetDeadline(Deadline d) { deadline_ = d; }
  // Bytes taken and the error, if any.
  std::pair<size_t, lumet::Status> Write(std::string_view p);
  lumet::Status Flush();

 private:
  // Writes to the socket until done, failed or past the deadline.
  std::pair<size_t, lumet::Status> WriteRaw(std::string_view p);

  int fd_;
  Deadline deadline_ = Deadline::max();
  std::string buf_;
  lumet::Status err_;
};

class pushSession {
 public:
  pushSession(int conn, Millis writeTimeout);
  ~pushSession();
  pushSession(const pushSession&) = delete;
  pushSession& operator=(const pushSession&) = delete;

  // Writes and flushes within the write time-out; false when that fails.
  bool send(std::string_view bytes);
  int conn() const { return conn_; }

  std::vector<std::string> infos;  // header lines; only the first is used
  bufferedReader reader;
  bufferedWriter writer;

 private:
  int conn_;
  Millis writeTimeout_;
};

// Takes ownership of an accepted socket (made non-blocking, TCP_NODELAY).
std::unique_ptr<pushSession> createPushSession(int conn, Millis writeTimeout);

struct headerLine {
  std::string line;
  lumet::Status err;    // "No more lines" for the empty line, else a read error
  bool cutOff = false;  // the line outgrew maxBytes or the deadline passed
};

// Reads one header line: NUL and CR dropped, LF ends it. A line of more than
// maxBytes bytes (before LF) is cut off.
headerLine readLine(bufferedReader& reader, size_t maxBytes = kBufferSize);

}  // namespace notify
