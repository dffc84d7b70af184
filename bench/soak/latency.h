// Latency figures in microseconds: a histogram of bounded size whose
// buckets are 1/32 of a power of two wide (percentiles within about 3%),
// with the exact largest value beside it.
#pragma once

#include <cstdint>
#include <vector>

namespace soak {

class Latency {
 public:
  Latency();
  void Add(uint64_t us);
  void Merge(const Latency& other);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value below which the fraction q (0..1) of the samples lie: the
  // upper edge of its bucket, never above the largest sample; 0 when empty.
  uint64_t Quantile(double q) const;

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace soak
