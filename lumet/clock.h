// Clock: the one seam through which the product reads the time of day.
//
// Production code takes a Clock& (usually RealClock()); tests pass a FakeClock
// and move it to exercise lock-outs, idle timeouts and log-day changes without
// sleeping. Pauses go through the clock too (SleepFor): the real clock
// sleeps the calling thread, the fake one only moves its time on. Both
// implementations are safe to use from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lumet {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Whole seconds since 1970-01-01 UTC.
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  // Pauses the calling thread for d (of this clock's time).
  virtual void SleepFor(std::chrono::microseconds d);
};

// The system clock.
Clock& RealClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{}) : us_(Micros(start)) {}
  static FakeClock AtUnix(int64_t seconds) {
    return FakeClock(time_point{std::chrono::seconds(seconds)});
  }
  time_point Now() const override {
    return time_point{std::chrono::duration_cast<time_point::duration>(
        std::chrono::microseconds(us_.load()))};
  }
  void Set(time_point t) { us_ = Micros(t); }
  void SetUnix(int64_t seconds) { us_ = seconds * 1000000; }
  void Advance(std::chrono::microseconds d) { us_ += d.count(); }
  // Returns at once, the time moved on by d.
  void SleepFor(std::chrono::microseconds d) override { Advance(d); }

 private:
  static int64_t Micros(time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> us_;
};

}  // namespace lumet
