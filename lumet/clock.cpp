#include "lumet/clock.h"

namespace lumet {

namespace {
class SystemClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace lumet
