/*
 * Lends connections against a count of slots, open_, kept within maxOpen. Acquire takes an idle
 * connection or a slot under the lock and dials after leaving it; Release parks the connection or
 * frees its slot, then wakes a waiter. Whatever Acquire lends must come back through Release, or
 * its slot stays taken.
 */
#include "lumet/database/pool.h"

#include <chrono>

namespace lumet::xsql {

Result<std::unique_ptr<Conn>> Pool::Acquire(bool fresh) {
  std::unique_ptr<Conn> stale;  // an idle one given up to make room; closed unlocked
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return closed_ || !idle_.empty() || open_ < opts_.maxOpen; };
    if (!freed_.wait_for(lock, std::chrono::seconds(opts_.waitTimeoutSec), ready))
      return Status::Error("fail to get database connection, all connections are busy");
    if (closed_) return Status::Error("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (!fresh) return c;
      stale = std::move(c);  // its slot goes to the fresh connection
    } else {
      // Claimed before dialling: with maxOpen 10 and 9 open, two callers cannot both take the last
      // slot.
      ++open_;
    }
  }
  stale.reset();
  auto c = Conn::Connect(info_, opts_);
  if (!c.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    freed_.notify_one();
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c, bool reusable) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reusable && !closed_ && static_cast<int>(idle_.size()) < opts_.maxIdle) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    freed_.notify_one();
  }
  c.reset();
}

void Pool::DropIdle() {
  // Declared outside the locked block so that the connections close after the lock is released.
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(idle_);
    open_ -= static_cast<int>(gone.size());
    freed_.notify_all();
  }
}

void Pool::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  DropIdle();
}

}  // namespace lumet::xsql
