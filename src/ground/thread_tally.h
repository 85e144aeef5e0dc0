// Counts that the serving threads change on every request, kept per thread: each thread adds
// to a block of its own, and a reader (a scrape of the metrics) adds the blocks up. A change
// is a plain load and store on the thread's own cache line, never a locked operation on a line
// that other threads take too. A slot's meaning is its user's (server/metrics/front_counts.h).
// Gauges go up and down in the same slots: a thread may take away what another added, and the
// sum, read as signed, is right.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::tally {

inline constexpr size_t kSlots = 1024;

struct alignas(64) Block {
  std::array<std::atomic<uint64_t>, kSlots> slots{};
};

// This thread's block, made and listed on its first use; it stays for the process's life, so
// that the counts of a thread that ended still add up.
Block& ownBlock();

inline void add(size_t slot, uint64_t amount = 1) {
  std::atomic<uint64_t>& value = ownBlock().slots[slot];
  // Only this thread writes the slot: no read-modify-write needed.
  value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
inline void subtract(size_t slot, uint64_t amount = 1) { add(slot, 0 - amount); }

// Each slot added up over every thread's block, into `out` (kSlots entries). A change made
// while it reads may be seen or not.
void sum(std::span<uint64_t, kSlots> out);

}  // namespace qm::tally
