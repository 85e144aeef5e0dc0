// A count that many threads change at once, one slot per thread (threads beyond the slots
// share them), so that they do not take one cache line from each other on every change. Any
// thread may undo another's change; load() adds the slots up, and sees each change some time
// after it is made (the slots are relaxed atomics: a count, not a lock).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::http {

class SpreadCount {
 public:
  void add(int64_t amount) {
    slots_[slotOfThisThread()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  int64_t load() const;

 private:
  static constexpr size_t kSlots = 64;
  static size_t slotOfThisThread();
  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  std::array<Slot, kSlots> slots_;
};

}  // namespace qm::http
