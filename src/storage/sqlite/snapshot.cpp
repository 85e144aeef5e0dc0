#include "storage/sqlite/snapshot.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/shared_read.h"
#include "storage/sqlite/sweeper.h"
#include "storage/sqlite/wal_index_header.h"
#include "storage/sqlite/write_batch.h"

namespace qm::storage::sqlite {

Snapshot::Snapshot(Database& database) : database_(database) {
  // Inside a write batch a snapshot reads on a connection of its own, never in the shared
  // transaction.
  if (batchConnection(*database_.pool_) == nullptr) {
    SharedRead* shared = database_.sharedReads_->ofThisThread();
    std::unique_lock lock(shared->mutex);
    // Both read before the transaction takes its read lock (at its first statement): a commit
    // that either misses is one the transaction may miss too, and ends its sharing.
    const uint64_t commits = database_.pool_->commits();
    WalIndexHeader::Bytes walHeader = shared->walIndex.read();
    const Clock::time_point now = Clock::now();
    // While the log waits for a checkpoint, a transaction kept open between requests would
    // hold it back (it must let go of the frames before it, and begin again once all are
    // copied for the log to start over): each snapshot then reads in a transaction of its
    // own, until the checkpoint is done.
    bool holdsLogBack = WalIndexHeader::awaitsCheckpoint(walHeader);
    if (shared->openSnapshots == 0) {
      bool opened = false;
      if (holdsLogBack || !fresh(*shared, commits, walHeader, now)) {
        endSharedRead(*shared);
        if (shared->connection() == nullptr) {
          std::unique_ptr<Connection> connection;
          status_ = database_.pool_->acquire(&connection, ConnectionPool::Lease::kRead);
          if (!status_.ok()) return;  // every statement reports it
          shared->attach(std::move(connection));
          // Mapped only now; still read before the read lock.
          walHeader = shared->walIndex.read();
          holdsLogBack = WalIndexHeader::awaitsCheckpoint(walHeader);
        }
        // Deferred: the read lock is taken by the first statement and kept until the end.
        status_ = shared->connection()->begin("BEGIN");
        if (!status_.ok()) return;
        shared->open = true;
        shared->commits = commits;
        shared->walHeader = walHeader;
        shared->began = now;
        shared->endWhenDone = holdsLogBack;
        opened = !holdsLogBack;
      }
      ++shared->openSnapshots;
      shared_ = shared;
      reading_ = shared->connection();
      lock.unlock();
      if (opened) database_.sweeper_->wake();
      if (holdsLogBack) database_.sweeper_->wantCheckpoint();
      return;
    }
    if (!holdsLogBack && fresh(*shared, commits, walHeader, now)) {
      ++shared->openSnapshots;
      shared_ = shared;
      reading_ = shared->connection();
      return;
    }
  }
  status_ = database_.pool_->acquire(&connection_, ConnectionPool::Lease::kRead);
  if (status_.ok()) status_ = connection_->begin("BEGIN");
  reading_ = connection_.get();
}

Snapshot::~Snapshot() { end(); }

void Snapshot::end() {
  reading_ = nullptr;
  if (status_.ok()) status_ = Status::Error("the read view has ended");
  if (shared_ != nullptr) {
    // The transaction stays open for the thread's next snapshot, unless the log needs it gone
    // (and the sweeper ends it soon if no snapshot comes).
    std::lock_guard lock(shared_->mutex);
    if (--shared_->openSnapshots == 0 && shared_->endWhenDone) {
      endSharedRead(*shared_);
      shared_->endWhenDone = false;
    }
    shared_ = nullptr;
    return;
  }
  if (!connection_) return;
  if (!sqlite3_get_autocommit(connection_->raw())) connection_->exec("COMMIT", {});
  database_.pool_->giveBack(connection_.release());  // rolls back whatever COMMIT left open
}

Status Snapshot::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  if (!status_.ok()) return status_;
  return reading_->query(sql, params, rows);
}

Status Snapshot::queryRow(std::string_view sql, std::initializer_list<Param> params,
                          const std::function<Status(const Rows&)>& read) {
  if (!status_.ok()) return status_;
  return reading_->queryRow(sql, params, read);
}

}  // namespace qm::storage::sqlite
