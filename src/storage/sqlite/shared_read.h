// The shared read transactions of one database handle: each thread that reads keeps one read
// transaction open between its snapshots while it is fresh (see snapshot.h), and this keeps
// the list of them so that the sweeper can end those their threads leave idle and the orderly
// stop can close them. Internal to the SQLite engine.
//
// Threading: a SharedRead is used by its own thread and by the sweeper, in turn, under its
// `mutex`; statements run on it only while `openSnapshots` is above zero, and only on its own
// thread then. SharedReads is safe for many threads; its mutex is never held across a
// statement, and it takes a SharedRead's mutex only while holding its own, never the reverse.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/wal_index_header.h"

namespace qm::storage::sqlite {

class ConnectionPool;

using Clock = std::chrono::steady_clock;

// How long a thread may keep serving snapshots from one read transaction: the bound on how
// late a commit of another process can show, and on how long a reader that stopped reading
// can hold a checkpoint back.
inline constexpr std::chrono::milliseconds kSharedReadMaxAge{2};

// One thread's shared read transaction.
struct SharedRead {
  std::mutex mutex;
  bool open = false;                  // between BEGIN and its end
  uint64_t commits = 0;               // this process's commit count before it began
  WalIndexHeader::Bytes walHeader{};  // the log index's header before it began
  Clock::time_point began;
  int openSnapshots = 0;     // snapshots reading from it now
  bool endWhenDone = false;  // ended, not kept, when its last snapshot ends
  bool orphaned = false;     // its thread has ended: the sweeper gives the connection back

  Connection* connection() const { return connection_.get(); }
  void attach(std::unique_ptr<Connection> connection) {
    connection_ = std::move(connection);
    walIndex.map(connection_->raw());
  }
  std::unique_ptr<Connection> detach() {
    walIndex.unmap();
    return std::move(connection_);
  }
  WalIndexHeader walIndex;

 private:
  std::unique_ptr<Connection> connection_;  // made on first use; none after closeIdle()
};

// Whether a snapshot may read in `shared`'s transaction: open, begun after this process's
// last commit and the last change of the log index's header, less than kSharedReadMaxAge ago,
// and not ended by an error. Under its mutex.
inline bool fresh(const SharedRead& shared, uint64_t commits,
                  const WalIndexHeader::Bytes& walHeader, Clock::time_point now) {
  return shared.open && shared.commits == commits && shared.walHeader == walHeader &&
         now - shared.began < kSharedReadMaxAge &&
         !sqlite3_get_autocommit(shared.connection()->raw());  // an error may have ended it
}

// Ends the read transaction, which releases its read lock. Under its mutex.
void endSharedRead(SharedRead& shared);

class SharedReads {
 public:
  SharedReads();
  // Ends every transaction and closes its connection. Threads may still hold their entries;
  // they find them closed and never use them again, since no later handle has this one's id.
  ~SharedReads();
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // The calling thread's shared read transaction on this handle, made on first use. When
  // the thread ends it is left to the sweeper.
  SharedRead* ofThisThread();

  // Ends the transactions no snapshot reads from and hands over their connections, their
  // read leases on `pool` ended, to be closed. A thread that reads again later opens a new
  // one.
  std::vector<std::unique_ptr<Connection>> detachIdle(ConnectionPool& pool);

  // Ends the idle transactions that are due, and gives the connections of those whose
  // threads have ended back to `pool`; when the next one is due, if any is open.
  std::optional<Clock::time_point> sweep(ConnectionPool& pool);

 private:
  const uint64_t id_;  // tells this handle apart in per-thread state, even at a reused address
  std::mutex mutex_;
  std::vector<std::shared_ptr<SharedRead>> all_;
};

}  // namespace qm::storage::sqlite
