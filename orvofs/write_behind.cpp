#include "orvofs/write_behind.h"

#include <algorithm>
#include <utility>

namespace orvo::fs {

Senders::Senders(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Serve(); });
}

Senders::~Senders() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Senders::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Senders::Serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

WriteBehind::WriteBehind(Senders& senders, Send send, size_t chunk)
    : senders_(senders), send_(std::move(send)), chunk_(chunk) {}

bool WriteBehind::TakesWhole(int64_t offset, size_t n) {
  std::lock_guard lock(mu_);
  return primed_ && offset == next_ && pending_.empty() && n == chunk_;
}

bool WriteBehind::Take(int64_t offset, std::string_view bytes, OwnedBytes& owner) {
  std::unique_lock lock(mu_);
  if (!primed_ || offset != next_) return false;
  holding_.store(true, std::memory_order_release);
  if (owner && pending_.empty() && bytes.size() == chunk_) {
    changed_.wait(lock, [&] { return flights_.size() < kMaxFlights; });
    Flight f;
    f.offset = offset;
    f.owned = std::move(owner);
    f.at = bytes.data();
    f.size = bytes.size();
    flights_.push_back(std::move(f));
    Schedule();
    next_ = offset + static_cast<int64_t>(bytes.size());
    return true;
  }
  while (!bytes.empty()) {
    if (pending_.empty()) {
      pendingAt_ = offset;
      pending_.swap(spare_);
      pending_.clear();
      pending_.reserve(chunk_);
    }
    size_t n = std::min(bytes.size(), chunk_ - pending_.size());
    pending_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    offset += static_cast<int64_t>(n);
    if (pending_.size() == chunk_) {
      changed_.wait(lock, [&] { return flights_.size() < kMaxFlights; });
      QueuePending();
      Schedule();
    }
  }
  next_ = offset;
  return true;
}

void WriteBehind::Went(int64_t offset, size_t n, bool ok) {
  std::lock_guard lock(mu_);
  primed_ = ok;
  next_ = offset + static_cast<int64_t>(n);
}

void WriteBehind::Drain() {
  std::unique_lock lock(mu_);
  QueuePending();
  changed_.wait(lock, [&] { return !active_; });
  if (!flights_.empty()) SendQueued(lock, false);
  holding_.store(!pending_.empty(), std::memory_order_release);
}

int WriteBehind::TakeError() {
  std::lock_guard lock(mu_);
  return std::exchange(error_, 0);
}

void WriteBehind::QueuePending() {
  if (pending_.empty()) return;
  Flight f;
  f.offset = pendingAt_;
  f.bytes = std::move(pending_);
  flights_.push_back(std::move(f));
  pending_.clear();
}

void WriteBehind::Schedule() {
  if (active_ || scheduled_) return;
  scheduled_ = true;
  senders_.Submit([self = shared_from_this()] {
    std::unique_lock lock(self->mu_);
    self->scheduled_ = false;
    if (!self->active_ && !self->flights_.empty()) self->SendQueued(lock, true);
  });
}

bool WriteBehind::Queue::Next(Flight& f) {
  std::lock_guard lock(wb_.mu_);
  if (wb_.flights_.empty()) return false;
  f = std::move(wb_.flights_.front());
  wb_.flights_.pop_front();
  wb_.changed_.notify_all();  // room for a writer waiting to queue
  return true;
}

void WriteBehind::Queue::Done(Flight&& f, int rc) {
  std::lock_guard lock(wb_.mu_);
  if (rc != 0) {
    if (wb_.error_ == 0) wb_.error_ = rc;
    // The next write goes through the caller, which sees its own answer.
    wb_.primed_ = false;
  }
  if (f.bytes.capacity() >= wb_.chunk_) wb_.spare_ = std::move(f.bytes);
}

void WriteBehind::SendQueued(std::unique_lock<std::mutex>& lock, bool oneTurn) {
  active_ = true;
  while (!flights_.empty()) {
    lock.unlock();
    Queue q(*this);
    send_(q);
    lock.lock();
    if (oneTurn) break;
  }
  active_ = false;
  // The rest after the turns of the other files queued meanwhile.
  if (!flights_.empty()) Schedule();
  holding_.store(!pending_.empty(), std::memory_order_release);
  changed_.notify_all();
}

}  // namespace orvo::fs
