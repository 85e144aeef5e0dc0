#include "storage/sqlite/log_gap.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "storage/sqlite/database.h"
#include "storage/sqlite/shared_read.h"
#include "storage/sqlite/sweeper.h"
#include "storage/sqlite/wal_index_header.h"

namespace qm::storage::sqlite {
namespace {

// What the waiting searches sleep on: a count of the log's changes, and how many wait (so
// that commits take no lock while nobody does).
struct LogChanges {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;  // under mutex
  std::atomic<int> waiting{0};
  std::atomic<int> reading{0};  // searches between their wait and the end of their snapshot
  // Until when searches read without waiting, after a wait that ran out (steady clock).
  std::atomic<int64_t> noWaitUntil{0};
};

LogChanges& logChanges() {
  // Never destroyed: commits may still run on other threads while static destructors do.
  static LogChanges* const changes = new LogChanges;
  return *changes;
}

// Another process's commits and checkpoints notify nobody here, so a wait looks again at
// least this often.
constexpr std::chrono::milliseconds kLogGapLook{1};

// After a wait that ran out, searches read without waiting for a while: whatever held the log
// back then is likely to hold it back still, and every search would wait in vain. A search
// reading for long (a scan of every note) is let be for a second; a reader that is no search,
// which may as well be a short read its thread was preempted in when every CPU is busy, is
// let be more briefly, since the next wait costs only kLogGapOthers.
constexpr std::chrono::milliseconds kLogGapRest{1000};
constexpr std::chrono::milliseconds kLogGapOthersRest{100};

int64_t ticks(std::chrono::steady_clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

void logMoved() {
  LogChanges& changes = logChanges();
  if (changes.waiting.load() == 0) return;
  {
    std::lock_guard lock(changes.mutex);
    ++changes.count;
  }
  changes.changed.notify_all();
}

SearchReading::SearchReading() { logChanges().reading.fetch_add(1); }
SearchReading::~SearchReading() { logChanges().reading.fetch_sub(1); }

void awaitLogGap(Database& database) {
  SharedRead* shared = database.sharedReads_->ofThisThread();
  // The log's index as this thread's shared connection maps it (all zeros before its first
  // read: that search reads at once).
  const auto heldBack = [shared] {
    std::lock_guard lock(shared->mutex);
    return WalIndexHeader::awaitsCheckpoint(shared->walIndex.read(), kLogGapFrames);
  };
  LogChanges& changes = logChanges();
  if (ticks(std::chrono::steady_clock::now()) < changes.noWaitUntil.load()) return;
  if (!heldBack()) return;
  // Counted before the look below: a change after it notifies this wait.
  changes.waiting.fetch_add(1);
  // When writes have stopped, no commit checkpoints the log: the sweeper does.
  database.sweeper_->wantCheckpoint();
  const auto deadline = std::chrono::steady_clock::now() + kLogGapLongest;
  // Since when no search reads (the epoch while some do).
  std::chrono::steady_clock::time_point noneReading{};
  std::unique_lock lock(changes.mutex);
  for (;;) {
    const uint64_t seen = changes.count;
    lock.unlock();
    const bool waits = heldBack();
    lock.lock();
    if (!waits) break;
    const auto now = std::chrono::steady_clock::now();
    if (changes.reading.load() > 0) {
      noneReading = {};
    } else if (noneReading == std::chrono::steady_clock::time_point{}) {
      noneReading = now;
    }
    const bool othersHold = noneReading != std::chrono::steady_clock::time_point{} &&
                            now - noneReading >= kLogGapOthers;
    if (now >= deadline || othersHold) {
      changes.noWaitUntil.store(ticks(now + (othersHold ? kLogGapOthersRest : kLogGapRest)));
      break;
    }
    changes.changed.wait_until(lock, std::min(deadline, now + kLogGapLook),
                               [&] { return changes.count != seen; });
  }
  lock.unlock();
  changes.waiting.fetch_sub(1);
}

}  // namespace qm::storage::sqlite
