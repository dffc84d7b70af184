// AddressRate: at most a fixed number of events per second from one address
// (a one-second window per address). Its table forgets the addresses whose
// window has passed once it holds many, so it stays small whatever the
// addresses. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvo {

class AddressRate {
 public:
  explicit AddressRate(int perSecond) : perSecond_(perSecond) {}

  // Counts one event from the address at the given Unix second; false when
  // the address is over its rate (the event is not counted).
  bool Allow(const std::string& address, int64_t nowSecond) {
    std::lock_guard lk(mu_);
    if (windows_.size() >= kPruneAt)
      std::erase_if(windows_, [&](const auto& kv) { return kv.second.second != nowSecond; });
    Window& w = windows_[address];
    if (w.second != nowSecond) w = Window{nowSecond, 0};
    if (w.count >= perSecond_) return false;
    ++w.count;
    return true;
  }

 private:
  static constexpr size_t kPruneAt = 4096;
  struct Window {
    int64_t second = 0;
    int count = 0;
  };
  const int perSecond_;
  std::mutex mu_;  // guards windows_
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace orvo
