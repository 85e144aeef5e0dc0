// A histogram of whole-number observations (nanoseconds, rows) against fixed bucket bounds,
// for work that is counted where it already takes turns (a pool's queue, the writer thread):
// each observation is a few relaxed atomic additions, safe from any thread. A snapshot reads
// the counts, which may be a moment apart from each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qm {

class Histogram {
 public:
  // Bounds rising, in the unit of the observations.
  explicit Histogram(std::span<const uint64_t> bounds);

  void observe(uint64_t value) {
    size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::vector<uint64_t> bounds;
    std::vector<uint64_t> counts;  // one per bound, then the count above the last bound
    uint64_t sum = 0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<uint64_t> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sum_{0};
};

// Bounds for durations, in nanoseconds: 100 µs to 10 s.
std::span<const uint64_t> durationBounds();

}  // namespace qm
