/*
 * Gives threads slots in order of arrival, the 65th sharing with the first, and reads the count by
 * summing the slots.
 */
#include "server/spread_count.h"

namespace qm::http {

int64_t SpreadCount::load() const {
  int64_t total = 0;
  for (const Slot& slot : slots_) total += slot.value.load(std::memory_order_relaxed);
  return total;
}

size_t SpreadCount::slotOfThisThread() {
  static std::atomic<size_t> threadsSeen{0};
  thread_local const size_t slot = threadsSeen.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

}  // namespace qm::http
