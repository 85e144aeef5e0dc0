// A thread with a stack size of its own. std::thread takes the size from the process's stack
// limit at start-up (`ulimit -s`), which an operator may set far below what a thread is known
// to need.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qm {

class SizedThread {
 public:
  // Starts `body` on a thread whose stack holds `stackBytes`; throws std::system_error when
  // the thread cannot be made.
  SizedThread(size_t stackBytes, std::function<void()> body);
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&&) = delete;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  ~SizedThread();  // joins, unless join() already has

  void join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace qm
