/*
 * Runs RunOnce on its own thread once per period until the destructor sets stop_, wakes the wait
 * and joins.
 */
#include "orvoserver/housekeeping.h"

#include "orvoserver/server.h"

namespace orvo {

Housekeeper::Housekeeper(Server& server, std::chrono::milliseconds period)
    : server_(server), period_(period), thread_([this] { Loop(); }) {}

Housekeeper::~Housekeeper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Housekeeper::RunOnce() {
  server_.liveSessions.ForEach([](session& s) { s.sweepFindInfos(); });
  server_.hq.hqDropIdleSessions();
}

void Housekeeper::Loop() {
  std::unique_lock lk(mu_);
  while (!wake_.wait_for(lk, period_, [this] { return stop_; })) {
    // Released during the sweep, so the destructor can set stop_ without waiting for it.
    lk.unlock();
    RunOnce();
    lk.lock();
  }
}

}  // namespace orvo
