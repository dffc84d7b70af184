/*
 * Counts latencies in buckets whose width grows with the value, so memory stays fixed however many
 * samples arrive and merging is plain addition. Quantiles come from a bucket's upper edge, at most
 * about 3% above the true sample.
 */
#include "bench/soak/latency.h"

#include <algorithm>
#include <bit>

namespace soak {
namespace {

constexpr int kSubBits = 5;
constexpr uint64_t kSub = 1u << kSubBits;
// Values below kSub have a bucket each; above, every power of two has kSub.
constexpr int kBuckets = static_cast<int>(kSub) + (64 - kSubBits) * static_cast<int>(kSub);

int BucketOf(uint64_t v) {
  if (v < kSub) return static_cast<int>(v);
  const int e = 63 - std::countl_zero(v);  // e >= kSubBits
  // Drops the leading bit and keeps the next five: 100 has e = 6 and sub = 18, giving bucket 82,
  // which holds 100 and 101.
  const uint64_t sub = (v >> (e - kSubBits)) & (kSub - 1);
  return static_cast<int>(kSub + (e - kSubBits) * kSub + sub);
}

// The largest value that falls in bucket b.
uint64_t UpperEdge(int b) {
  if (b < static_cast<int>(kSub)) return static_cast<uint64_t>(b);
  const int e = (b - static_cast<int>(kSub)) / static_cast<int>(kSub) + kSubBits;
  const uint64_t sub = static_cast<uint64_t>(b) & (kSub - 1);
  const uint64_t width = uint64_t{1} << (e - kSubBits);
  return ((kSub + sub) << (e - kSubBits)) + width - 1;
}

}  // namespace

Latency::Latency() : buckets_(kBuckets) {}

void Latency::Add(uint64_t us) {
  ++buckets_[BucketOf(us)];
  ++count_;
  max_ = std::max(max_, us);
}

void Latency::Merge(const Latency& other) {
  for (int b = 0; b < kBuckets; ++b) buckets_[b] += other.buckets_[b];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t Latency::Quantile(double q) const {
  if (count_ == 0) return 0;
  // Ranks count from 1: 200 samples at 0.99 give rank 198.
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(count_ - 1)) + 1;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += buckets_[b];
    // The cap keeps an edge from exceeding the largest sample seen.
    if (seen >= rank) return std::min(UpperEdge(b), max_);
  }
  return max_;
}

}  // namespace soak
