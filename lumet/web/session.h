// Cookie sessions of the lumet web layer.
//
// A Session is made on the first request that presents no known
// "lumetsessionID" cookie, renewed by every request that presents it, and
// dropped by the sweeper once it has been idle longer than the time-out; the
// program's CustomSession is Released when that happens. Sessions carry no
// authority: they only give a program a place for per-browser state.
//
// SessionTable is safe to use from several threads; its one mutex guards the
// map and every LastAccessed. Sessions() is the process-wide table that
// NewWeb starts; tests make their own with a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lumet/clock.h"

namespace lumet::web {

// The program's per-session object.
class CustomSession {
 public:
  virtual ~CustomSession() = default;
  virtual void Release() = 0;
};

struct Session {
  std::string SessionID;
  Clock::time_point LastAccessed;
  std::shared_ptr<web::CustomSession> CustomSession;
};

class SessionTable {
 public:
  explicit SessionTable(Clock& clock = RealClock(),
                        std::chrono::minutes timeout = std::chrono::minutes(60));
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session with that ID, its LastAccessed set to now; null if unknown.
  std::shared_ptr<Session> Renew(const std::string& id);
  // A new session with a fresh random ID, entered in the table.
  std::shared_ptr<Session> Create(std::shared_ptr<web::CustomSession> custom);
  // Releases and drops every session idle longer than the time-out.
  void Sweep();
  size_t Size() const;
  Clock& clock() const { return clock_; }

  // Runs Sweep every `every` on a background task until the table is
  // destroyed. A second call does nothing.
  void StartSweeper(std::chrono::milliseconds every);

 private:
  Clock& clock_;
  const std::chrono::minutes timeout_;
  mutable std::mutex mu_;  // guards sessions_ and each Session's LastAccessed
  std::map<std::string, std::shared_ptr<Session>> sessions_;

  std::mutex sweepMu_;  // guards stop_
  std::condition_variable sweepCv_;
  bool stop_ = false;
  std::thread sweeper_;
};

// The process-wide table (real clock, 60 minutes); never destroyed.
SessionTable& Sessions();

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

}  // namespace lumet::web
