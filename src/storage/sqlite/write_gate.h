// The queue that this process's writes wait in. SQLite admits one writer per file; writers
// that find its lock taken sleep in the busy handler in growing steps, so the writers of this
// process queue here instead, in the order they came: each is handed the gate the moment the
// write before it ends, and a writer that releases the gate and asks again at once waits
// behind those already waiting. A wait is bounded, as a wait for another process's lock is
// bounded by the busy timeout. Released from whichever thread ends the write, so it is not a
// std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace qm::storage::sqlite {

class WriteGate {
 public:
  explicit WriteGate(std::chrono::milliseconds patience) : patience_(patience) {}
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Takes the gate, waiting at most the patience for the writers ahead; false when that ran
  // out, and the writer has then left the queue.
  bool acquire();
  // Hands the gate to the writer waiting longest, or frees it.
  void release();
  // How many writers wait now.
  size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable handedOver;
    bool holds = false;
  };

  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter*> queue_;  // never empty while the gate is free
};

}  // namespace qm::storage::sqlite
