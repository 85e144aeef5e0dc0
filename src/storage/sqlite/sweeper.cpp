#include "storage/sqlite/sweeper.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/log_checkpoints.h"
#include "storage/sqlite/shared_read.h"

namespace qm::storage::sqlite {
namespace {

// A checkpoint that could not copy every frame (a reader still needed some) is tried again
// this much later, and twice as late after each further try, up to the longest wait (a
// backup tool may read for minutes).
constexpr auto kCheckpointRetry = std::chrono::milliseconds(1);
constexpr auto kCheckpointRetryLongest = std::chrono::milliseconds(128);

}  // namespace

void Sweeper::stop() {
  std::unique_ptr<SizedThread> thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running_.store(false);
    thread = std::move(thread_);
  }
  wakeUp_.notify_one();
  if (thread) thread->join();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

void Sweeper::wake() {
  // Running and due to look again anyway: nothing to do, the common case.
  if (running_.load() && !idle_.load()) return;
  std::lock_guard lock(mutex_);
  startLocked();
  idle_.store(false);
  wakeUp_.notify_one();
}

void Sweeper::startLocked() {
  // Started by the first shared transaction, and again after stop().
  if (thread_ || stopping_) return;
  running_.store(true);
  thread_ = std::make_unique<SizedThread>(kLibraryThreadStackBytes, [this] { run(); });
}

void Sweeper::wantCheckpoint() {
  checkpointAskedAt_.store(pool_.commits());
  if (checkpointWanted_.exchange(true)) return;  // asked already
  std::lock_guard lock(mutex_);
  startLocked();
  wakeUp_.notify_one();
}

void Sweeper::run() {
  std::optional<Clock::time_point> retryAt;  // of a checkpoint that left frames behind
  std::chrono::milliseconds retryDelay = kCheckpointRetry;
  for (;;) {
    // Idle first, then look: a thread that opens a transaction after this look has seen
    // idle and wakes the sweeper (see wake), so none stays open unswept.
    idle_.store(true);
    std::optional<Clock::time_point> due = reads_.sweep(pool_);
    bool wanted = checkpointWanted_.exchange(false);
    // While this process writes, its commits checkpoint the log themselves (SQLite's own
    // checkpoint at the end of a commit, the moment no other write can interleave). One from
    // here would run beside them, rarely finish before the next commit adds frames, and keep
    // theirs from running; so only a log left waiting by writes that stopped (or by another
    // process's) is checkpointed here.
    const bool writesGoOn = checkpointAskedAt_.load() != pool_.commits();
    if (writesGoOn) {
      wanted = false;
      retryAt.reset();
    }
    if (wanted || (retryAt && Clock::now() >= *retryAt)) {
      // Once every frame is copied, readers that begin from here on need none of the log,
      // and the next write starts it over from the beginning.
      if (checkpointPassively(pool_)) {
        retryAt.reset();
        retryDelay = kCheckpointRetry;
      } else {
        retryDelay = wanted ? kCheckpointRetry : std::min(retryDelay * 2, kCheckpointRetryLongest);
        retryAt = Clock::now() + retryDelay;
      }
    }
    if (retryAt && (!due || *retryAt < *due)) due = retryAt;
    std::unique_lock lock(mutex_);
    auto woken = [this] { return stopping_ || checkpointWanted_.load(); };
    if (due) {
      idle_.store(false);
      wakeUp_.wait_until(lock, *due, woken);
    } else {
      wakeUp_.wait(lock, [&] { return woken() || !idle_.load(); });
    }
    if (stopping_) return;
  }
}

}  // namespace qm::storage::sqlite
