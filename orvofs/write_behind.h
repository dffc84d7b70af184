// Write-behind for one open file: writes that continue the previous one are
// gathered into requests of one chunk and sent in the background, in the
// order they came, so that the application's next write overlaps the
// server's work on the last one instead of waiting a round trip.
//
// Only writes that continue a write which went through (Went with ok) are
// held: a handle's first write, and any write elsewhere, the caller sends
// itself after Drain, so a refusal of access or space is answered at the
// write in the common case. A held write that the server refuses is kept
// as an errno and answered by TakeError, which the mount asks at the next
// write, flush and fsync.
//
// Every call is safe from several threads. The object must stay alive while
// it holds bytes (the background work keeps a reference of its own).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::fs {

// Memory from malloc, given back with free.
using OwnedBytes = std::unique_ptr<char, void (*)(void*)>;

// A few threads that run the background sends of every file.
class Senders {
 public:
  explicit Senders(int threads);
  ~Senders();  // runs what is queued, then ends the threads
  void Submit(std::function<void()> job);

 private:
  void Serve();

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  struct Flight {
    int64_t offset = 0;
    std::string bytes;  // copied here, or
    OwnedBytes owned{nullptr, std::free};  // in a buffer taken over whole
    const char* at = nullptr;
    size_t size = 0;
    std::string_view data() const { return owned ? std::string_view(at, size) : std::string_view(bytes); }
  };
  // The queue as the sender sees it: flights in the order they must land.
  class Queue {
   public:
    explicit Queue(WriteBehind& wb) : wb_(wb) {}
    // Takes the next flight off the queue; false when none is left.
    bool Next(Flight& f);
    // The server's answer to a flight taken: 0 or a negative errno.
    void Done(Flight&& f, int rc);

   private:
    WriteBehind& wb_;
  };
  // Sends flights until Next gives none, answering each one it took with
  // Done; it may keep several in flight.
  using Send = std::function<void(Queue&)>;

  // chunk: the size of the requests held bytes go out in.
  WriteBehind(Senders& senders, Send send, size_t chunk);

  // Holds the bytes when they continue the last write that went through;
  // false when the caller must write them itself, after Drain(). When
  // owner holds the memory of bytes, a whole chunk is held in it without a
  // copy and owner is left empty; it is kept otherwise.
  bool Take(int64_t offset, std::string_view bytes, OwnedBytes& owner);
  // Whether Take would hold a whole chunk at offset in the caller's buffer.
  bool TakesWhole(int64_t offset, size_t n);
  // A write the caller made itself: the next one continuing it may be held
  // when this one succeeded.
  void Went(int64_t offset, size_t n, bool ok);
  // Sends everything held and waits until the server has answered it.
  void Drain();
  // The first refusal of a held write since the last call (negative errno),
  // or 0.
  int TakeError();
  // Whether bytes are held or on their way.
  bool holding() const { return holding_.load(std::memory_order_acquire); }

 private:
  // Sends the queued flights in order, all of them or one turn of the
  // sender's; called with mu_ held and no other sender active.
  void SendQueued(std::unique_lock<std::mutex>& lock, bool oneTurn);
  void QueuePending();  // mu_ held
  void Schedule();      // mu_ held

  // Two chunks queued besides the one being filled: enough to keep the
  // server busy while the application writes the next.
  static constexpr size_t kMaxFlights = 2;

  Senders& senders_;
  const Send send_;
  const size_t chunk_;
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool primed_ = false;  // the last write went through
  int64_t next_ = 0;     // where a write continuing it begins
  int64_t pendingAt_ = 0;
  std::string pending_;  // bytes not yet queued, at pendingAt_
  std::deque<Flight> flights_;
  std::string spare_;      // the buffer of the last flight sent, for reuse
  bool active_ = false;    // a thread is in SendQueued
  bool scheduled_ = false; // a background job is queued and not started
  int error_ = 0;
  std::atomic<bool> holding_{false};
};

}  // namespace orvo::fs
