/*
 * Provides the real clock: one shared object reads the system time, and its pauses block the
 * calling thread.
 */
#include "lumet/clock.h"

#include <thread>

namespace lumet {

void Clock::SleepFor(std::chrono::microseconds d) { std::this_thread::sleep_for(d); }

namespace {
class SystemClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& RealClock() {
  // Built on the first call, which C++ makes safe between threads.
  static SystemClock clock;
  return clock;
}

}  // namespace lumet
