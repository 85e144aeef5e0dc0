/*
 * Allocates the buckets and copies their counts out while other threads may still be observing.
 */
#include "ground/histogram.h"

#include <array>

namespace qm {

// The extra count, zeroed like the rest by make_unique, takes values above the last bound.
Histogram::Histogram(std::span<const uint64_t> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot taken;
  taken.bounds = bounds_;
  taken.counts.resize(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    taken.counts[i] = counts_[i].load(std::memory_order_relaxed);
  }
  taken.sum = sum_.load(std::memory_order_relaxed);
  return taken;
}

std::span<const uint64_t> durationBounds() {
  // Each bound is inclusive: 250'000 lands in bucket 1, 250'001 in bucket 2.
  static constexpr std::array<uint64_t, 13> kBounds = {
      100'000,    250'000,    500'000,     1'000'000,   2'500'000,     5'000'000,     10'000'000,
      25'000'000, 50'000'000, 100'000'000, 250'000'000, 1'000'000'000, 10'000'000'000};
  return kBounds;
}

}  // namespace qm
