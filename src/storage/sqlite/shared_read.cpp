/*
 * Keeps an entry for each thread and handle, reachable from two lists: the thread's own, searched
 * without a lock, and the handle's, guarded by its mutex. Snapshots begin and count themselves in
 * the entry under its mutex. Whatever finds that count at zero may end the transaction; the
 * connection stays attached for the next one unless it is detached.
 */
#include "storage/sqlite/shared_read.h"

#include <atomic>
#include <utility>

#include "storage/sqlite/connection_pool.h"

namespace qm::storage::sqlite {
namespace {

// The shared read transactions of the current thread, one per handle it has read from. When
// the thread ends they are left to the sweeper.
struct ThreadSharedReads {
  std::vector<std::pair<uint64_t, std::shared_ptr<SharedRead>>> byHandle;
  ~ThreadSharedReads() {
    for (auto& [handle, shared] : byHandle) {
      std::lock_guard lock(shared->mutex);
      shared->orphaned = true;
    }
  }
};
thread_local ThreadSharedReads threadSharedReads;

std::atomic<uint64_t> nextHandleId{1};

}  // namespace

void endSharedRead(SharedRead& shared) {
  Connection* connection = shared.connection();
  // Autocommit is on when no transaction is open, as after an error that rolled it back; a COMMIT
  // would then fail.
  if (shared.open && connection != nullptr && !sqlite3_get_autocommit(connection->raw())) {
    if (!connection->exec("COMMIT", {}).ok()) {
      // A failed COMMIT can leave the transaction open, still holding its read lock.
      sqlite3_exec(connection->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  shared.open = false;
}

SharedReads::SharedReads() : id_(nextHandleId.fetch_add(1)) {}

SharedReads::~SharedReads() {
  std::lock_guard lock(mutex_);
  for (auto& shared : all_) {
    std::lock_guard sharedLock(shared->mutex);
    endSharedRead(*shared);
    shared->detach();
  }
}

SharedRead* SharedReads::ofThisThread() {
  for (auto& [handle, shared] : threadSharedReads.byHandle) {
    if (handle == id_) return shared.get();
  }
  auto shared = std::make_shared<SharedRead>();
  {
    std::lock_guard lock(mutex_);
    all_.push_back(shared);
  }
  // Both lists own the entry, so the pointer returned stays valid for this thread even after the
  // handle is gone.
  threadSharedReads.byHandle.emplace_back(id_, shared);
  return shared.get();
}

std::vector<std::unique_ptr<Connection>> SharedReads::detachIdle(ConnectionPool& pool) {
  std::vector<std::unique_ptr<Connection>> idle;
  std::lock_guard lock(mutex_);
  for (auto& shared : all_) {
    std::lock_guard sharedLock(shared->mutex);
    if (shared->openSnapshots > 0 || shared->connection() == nullptr) continue;
    endSharedRead(*shared);
    idle.push_back(shared->detach());
    pool.endLease(idle.back().get());
  }
  return idle;
}

std::optional<Clock::time_point> SharedReads::sweep(ConnectionPool& pool) {
  std::vector<std::shared_ptr<SharedRead>> sessions;
  {
    // Copied so that new threads can register while the transactions are ended below.
    std::lock_guard sharedLock(mutex_);
    sessions = all_;
  }
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> due;
  auto lookAgainAt = [&](Clock::time_point at) {
    if (!due || at < *due) due = at;
  };
  std::vector<std::unique_ptr<Connection>> released;
  bool anyOrphaned = false;
  for (const auto& shared : sessions) {
    std::unique_lock sharedLock(shared->mutex, std::try_to_lock);
    if (!sharedLock.owns_lock()) {
      lookAgainAt(now + kSharedReadMaxAge);  // its thread is taking or ending a snapshot
      continue;
    }
    if (shared->openSnapshots > 0) {
      // Reading: its thread renews it when it goes stale.
      if (shared->open) lookAgainAt(now + kSharedReadMaxAge);
      continue;
    }
    // One begun 0.5 ms ago stays and is due in 1.5 ms; an orphan is ended at any age, as no
    // snapshot will follow.
    if (shared->open && !shared->orphaned && now - shared->began < kSharedReadMaxAge) {
      lookAgainAt(shared->began + kSharedReadMaxAge);
      continue;
    }
    endSharedRead(*shared);
    if (shared->orphaned) {
      anyOrphaned = true;
      if (shared->connection() != nullptr) released.push_back(shared->detach());
    }
  }
  sessions.clear();
  for (auto& connection : released) pool.giveBack(connection.release());
  if (anyOrphaned) {
    std::lock_guard sharedLock(mutex_);
    std::erase_if(all_, [](const std::shared_ptr<SharedRead>& shared) {
      std::lock_guard lock(shared->mutex);
      return shared->orphaned;
    });
  }
  // The earliest time noted above, or empty when no entry needs another look.
  return due;
}

}  // namespace qm::storage::sqlite
