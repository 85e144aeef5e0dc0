// A thread with a stack size of its own. std::thread takes the size from the process's stack
// limit at start-up (`ulimit -s`), which an operator may set far below what a thread is known
// to need.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qm {

// The stack a thread gets under the usual limit of 8 MiB, for threads that call into libraries
// (SQLite opening a file, say) whose needs are not bounded by this program.
inline constexpr size_t kLibraryThreadStackBytes = size_t{8} * 1024 * 1024;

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
