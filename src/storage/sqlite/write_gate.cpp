#include "storage/sqlite/write_gate.h"

#include <algorithm>

namespace qm::storage::sqlite {

bool WriteGate::acquire() {
  std::unique_lock lock(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  Waiter self;
  queue_.push_back(&self);
  if (self.handedOver.wait_for(lock, patience_, [&self] { return self.holds; })) return true;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
  return false;
}

void WriteGate::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // The gate stays held and passes straight on, so no writer that comes now can take it
  // first. Signalled under the lock: the waiter, once it sees that it holds the gate, returns
  // and takes its condition variable with it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->holds = true;
  next->handedOver.notify_one();
}

size_t WriteGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qm::storage::sqlite
