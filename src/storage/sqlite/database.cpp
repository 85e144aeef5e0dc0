#include "storage/sqlite/database.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ground/log.h"
#include "ground/thread.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/log_checkpoints.h"
#include "storage/sqlite/wal_index_header.h"

namespace qm::storage::sqlite {

using Clock = std::chrono::steady_clock;

// One thread's shared read transaction (see Snapshot). Its thread and the sweeper take turns
// on it under `mutex`; statements run on it only while `openSnapshots` is above zero, and only on
// its own thread then.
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

namespace {

bool fresh(const SharedRead& shared, uint64_t commits, const WalIndexHeader::Bytes& walHeader,
           Clock::time_point now) {
  return shared.open && shared.commits == commits && shared.walHeader == walHeader &&
         now - shared.began < kSharedReadMaxAge &&
         !sqlite3_get_autocommit(shared.connection()->raw());  // an error may have ended it
}

// Ends the read transaction, which releases its read lock. Under the session's mutex.
void endSharedRead(SharedRead& shared) {
  Connection* connection = shared.connection();
  if (shared.open && connection != nullptr && !sqlite3_get_autocommit(connection->raw())) {
    if (!connection->exec("COMMIT", {}).ok()) {
      sqlite3_exec(connection->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  shared.open = false;
}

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

// A checkpoint that could not copy every frame (a reader still needed some) is tried again
// this much later, and twice as late after each further try, up to the longest wait (a
// backup tool may read for minutes).
constexpr auto kCheckpointRetry = std::chrono::milliseconds(1);
constexpr auto kCheckpointRetryLongest = std::chrono::milliseconds(128);

struct Database::Reads {
  // Every thread's shared read transaction on this handle.
  std::mutex sharedMutex;
  std::vector<std::shared_ptr<SharedRead>> shared;

  // The sweeper ends shared transactions that their threads leave idle, and checkpoints a
  // log that writes left waiting. It sleeps until the oldest open transaction is due, or,
  // with none open, until a thread opens one or asks for a checkpoint. The mutex is never
  // held across a statement.
  std::mutex sweepMutex;
  std::condition_variable sweepWake;
  std::atomic<bool> sweeperIdle{false};
  std::atomic<bool> sweeperRunning{false};
  std::atomic<bool> checkpointWanted{false};
  std::atomic<uint64_t> checkpointAskedAt{0};  // this process's commit count when asked
  bool stopSweeping = false;
  std::unique_ptr<SizedThread> sweeper;
};

Database::Database(std::string path)
    : id_(nextHandleId.fetch_add(1)),
      pool_(std::make_unique<ConnectionPool>(std::move(path))),
      reads_(std::make_unique<Reads>()) {
  configureLibraryOnce();
}

const std::string& Database::path() const { return pool_->path(); }

void Database::stopSweeper() {
  std::unique_ptr<SizedThread> sweeper;
  {
    std::lock_guard lock(reads_->sweepMutex);
    reads_->stopSweeping = true;
    reads_->sweeperRunning.store(false);
    sweeper = std::move(reads_->sweeper);
  }
  reads_->sweepWake.notify_one();
  if (sweeper) sweeper->join();
  std::lock_guard lock(reads_->sweepMutex);
  reads_->stopSweeping = false;
}

Database::~Database() {
  stopSweeper();
  // Threads may still hold their entries; they find them closed and never use them again,
  // since no later handle has this id.
  std::lock_guard lock(reads_->sharedMutex);
  for (auto& shared : reads_->shared) {
    std::lock_guard sharedLock(shared->mutex);
    endSharedRead(*shared);
    shared->detach();
  }
}

SharedRead* Database::threadSharedRead() {
  for (auto& [handle, shared] : threadSharedReads.byHandle) {
    if (handle == id_) return shared.get();
  }
  auto shared = std::make_shared<SharedRead>();
  {
    std::lock_guard lock(reads_->sharedMutex);
    reads_->shared.push_back(shared);
  }
  threadSharedReads.byHandle.emplace_back(id_, shared);
  return shared.get();
}

void Database::wakeSweeper() {
  // Running and due to look again anyway: nothing to do, the common case.
  if (reads_->sweeperRunning.load() && !reads_->sweeperIdle.load()) return;
  std::lock_guard lock(reads_->sweepMutex);
  startSweeperLocked();
  reads_->sweeperIdle.store(false);
  reads_->sweepWake.notify_one();
}

void Database::startSweeperLocked() {
  // Started by the first shared transaction, and again after closeIdle() stopped it.
  if (reads_->sweeper || reads_->stopSweeping) return;
  reads_->sweeperRunning.store(true);
  reads_->sweeper = std::make_unique<SizedThread>(kLibraryThreadStackBytes, [this] { sweep(); });
}

void Database::wantCheckpoint() {
  reads_->checkpointAskedAt.store(pool_->commits());
  if (reads_->checkpointWanted.exchange(true)) return;  // asked already
  std::lock_guard lock(reads_->sweepMutex);
  startSweeperLocked();
  reads_->sweepWake.notify_one();
}

std::optional<Clock::time_point> Database::sweepSharedReads() {
  std::vector<std::shared_ptr<SharedRead>> sessions;
  {
    std::lock_guard sharedLock(reads_->sharedMutex);
    sessions = reads_->shared;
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
  for (auto& connection : released) pool_->giveBack(connection.release());
  if (anyOrphaned) {
    std::lock_guard sharedLock(reads_->sharedMutex);
    std::erase_if(reads_->shared, [](const std::shared_ptr<SharedRead>& shared) {
      std::lock_guard lock(shared->mutex);
      return shared->orphaned;
    });
  }
  return due;
}

void Database::sweep() {
  std::optional<Clock::time_point> retryAt;  // of a checkpoint that left frames behind
  std::chrono::milliseconds retryDelay = kCheckpointRetry;
  for (;;) {
    // Idle first, then look: a thread that opens a transaction after this look has seen
    // idle and wakes the sweeper (see wakeSweeper), so none stays open unswept.
    reads_->sweeperIdle.store(true);
    std::optional<Clock::time_point> due = sweepSharedReads();
    bool wanted = reads_->checkpointWanted.exchange(false);
    // While this process writes, its commits checkpoint the log themselves (SQLite's own
    // checkpoint at the end of a commit, the moment no other write can interleave). One from
    // here would run beside them, rarely finish before the next commit adds frames, and keep
    // theirs from running; so only a log left waiting by writes that stopped (or by another
    // process's) is checkpointed here.
    const bool writesGoOn = reads_->checkpointAskedAt.load() != pool_->commits();
    if (writesGoOn) {
      wanted = false;
      retryAt.reset();
    }
    if (wanted || (retryAt && Clock::now() >= *retryAt)) {
      // Once every frame is copied, readers that begin from here on need none of the log,
      // and the next write starts it over from the beginning.
      if (checkpointPassively(*pool_)) {
        retryAt.reset();
        retryDelay = kCheckpointRetry;
      } else {
        retryDelay = wanted ? kCheckpointRetry : std::min(retryDelay * 2, kCheckpointRetryLongest);
        retryAt = Clock::now() + retryDelay;
      }
    }
    if (retryAt && (!due || *retryAt < *due)) due = retryAt;
    std::unique_lock lock(reads_->sweepMutex);
    auto woken = [this] { return reads_->stopSweeping || reads_->checkpointWanted.load(); };
    if (due) {
      reads_->sweeperIdle.store(false);
      reads_->sweepWake.wait_until(lock, *due, woken);
    } else {
      reads_->sweepWake.wait(lock, [&] { return woken() || !reads_->sweeperIdle.load(); });
    }
    if (reads_->stopSweeping) return;
  }
}

namespace {
// The batch the current thread is running (the writer thread, between BEGIN and COMMIT).
thread_local const Database* batchOwner = nullptr;
thread_local Connection* batchLease = nullptr;
}  // namespace

Connection* Database::batchConnection() const { return batchOwner == this ? batchLease : nullptr; }

Status Database::exec(std::string_view sql, std::initializer_list<Param> params, int64_t* changes) {
  if (changes != nullptr) *changes = 0;
  if (Connection* batch = batchConnection()) return batch->exec(sql, params, changes);
  return pool_->exec(sql, params, changes);
}

Status Database::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  rows->close();
  if (Connection* batch = batchConnection()) return batch->query(sql, params, rows);
  return pool_->query(sql, params, rows);
}

Status Database::execScript(const std::string& script) { return pool_->execScript(script); }

// A pooled connection holding the write gate inside BEGIN IMMEDIATE, for transaction() and
// runBatch(); ended (rolled back unless committed) on destruction.
class WriteTransaction {
 public:
  explicit WriteTransaction(ConnectionPool& pool) : pool_(pool) {
    status_ = pool_.acquire(&connection_);
    if (!status_.ok()) return;
    if (!writeGate().acquire()) {
      pool_.giveBack(connection_.release());
      status_ = lockedError();
      return;
    }
    connection_->inTransaction_ = true;
    // IMMEDIATE takes the write lock up front, so nothing fails half-way for want of it.
    status_ = connection_->begin("BEGIN IMMEDIATE");
  }
  // Anything not committed is rolled back before the queue opens and the connection goes back.
  ~WriteTransaction() {
    if (!connection_) return;
    connection_->inTransaction_ = false;
    Connection* leased = connection_.release();
    if (!sqlite3_get_autocommit(leased->raw())) {
      sqlite3_exec(leased->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Counted before the writer answers any caller of the batch.
    pool_.noteCommit();
    writeGate().release();
    pool_.giveBack(leased);
  }
  const Status& status() const { return status_; }
  Connection& connection() { return *connection_; }

 private:
  ConnectionPool& pool_;
  std::unique_ptr<Connection> connection_;
  Status status_;
};

Status Database::transaction(const std::function<Status(Connection&)>& body) {
  if (Connection* batch = batchConnection()) {
    // Inside a batch the write transaction is open already: the body gets a savepoint.
    Status status = batch->exec("SAVEPOINT body", {});
    if (!status.ok()) return status;
    status = body(*batch);
    if (!status.ok()) batch->exec("ROLLBACK TO body", {});
    batch->exec("RELEASE body", {});
    return status;
  }
  WriteTransaction lease(*pool_);
  if (!lease.status().ok()) return lease.status();
  Status status = body(lease.connection());
  if (!status.ok()) return status;
  return lease.connection().exec("COMMIT", {});
}

Status Database::queryRow(std::string_view sql, std::initializer_list<Param> params,
                          const std::function<Status(const Rows&)>& read) {
  if (Connection* batch = batchConnection()) return batch->queryRow(sql, params, read);
  Rows rows;
  Status status = query(sql, params, &rows);
  if (!status.ok()) return status;
  return readFirstRow(rows, read);
}

Status Database::closeIdle() {
  // The sweeper starts again if anything reads later.
  stopSweeper();
  std::vector<std::unique_ptr<Connection>> idle;
  {
    // The threads' shared transactions end here and their connections close with the rest;
    // a thread that reads again later opens a new one.
    std::lock_guard lock(reads_->sharedMutex);
    for (auto& shared : reads_->shared) {
      std::lock_guard sharedLock(shared->mutex);
      if (shared->openSnapshots > 0 || shared->connection() == nullptr) continue;
      endSharedRead(*shared);
      idle.push_back(shared->detach());
      pool_->endLease(idle.back().get());
    }
  }
  return pool_->closeIdle(std::move(idle));
}

namespace {
// Runs one job inside a savepoint of its own; a failed job leaves nothing behind.
Status runJob(Connection& connection, const std::function<Status()>& job) {
  Status outcome = connection.exec("SAVEPOINT job", {});
  if (!outcome.ok()) return outcome;
  outcome = job();
  if (!outcome.ok()) connection.exec("ROLLBACK TO job", {});
  connection.exec("RELEASE job", {});
  return outcome;
}
}  // namespace

std::vector<Status> Database::runBatch(const std::vector<std::function<Status()>*>& jobs) {
  WriteTransaction lease(*pool_);
  if (!lease.status().ok()) return std::vector<Status>(jobs.size(), lease.status());
  Connection& connection = lease.connection();
  // While the jobs run, this thread's statements go to the batch's connection; the scope ends
  // on every way out, a throwing job included.
  struct BatchScope {
    BatchScope(const Database* owner, Connection* connection) {
      batchOwner = owner;
      batchLease = connection;
    }
    ~BatchScope() {
      batchOwner = nullptr;
      batchLease = nullptr;
    }
  };
  BatchScope scope(this, &connection);
  std::vector<Status> outcomes(jobs.size());
  std::vector<size_t> pending(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) pending[i] = i;
  // Each pass either commits every pending job or ends with one job whose failure ended the
  // whole transaction, so there are at most as many passes as jobs.
  for (;;) {
    std::vector<size_t> inTransaction;
    size_t next = 0;
    bool ended = false;
    while (next < pending.size() && !ended) {
      const size_t index = pending[next++];
      Status outcome = runJob(connection, *jobs[index]);
      // Some failures (a full disk, an I/O error, no memory, a constraint with OR ROLLBACK)
      // roll back the whole transaction, not only the savepoint. Jobs after it would each
      // commit on their own and the final COMMIT would fail; the jobs before it are gone.
      ended = sqlite3_get_autocommit(connection.raw()) != 0;
      if (ended && outcome.ok()) {
        outcome = Status::Error("the write transaction ended during this write");
      }
      outcomes[index] = std::move(outcome);
      if (!ended) inTransaction.push_back(index);
    }
    if (!ended) {
      // Nothing of the batch is on disk unless the commit succeeds, whatever a job decided.
      if (Status committed = connection.exec("COMMIT", {}); !committed.ok()) {
        for (size_t index : inTransaction) outcomes[index] = committed;
      }
      return outcomes;
    }
    // The job that ended the transaction keeps its failure (nothing of it was written). The
    // jobs rolled back with it run again, with those not yet run, in a new transaction.
    inTransaction.insert(inTransaction.end(), pending.begin() + next, pending.end());
    pending = std::move(inTransaction);
    if (pending.empty()) return outcomes;
    if (Status begun = connection.begin("BEGIN IMMEDIATE"); !begun.ok()) {
      for (size_t index : pending) outcomes[index] = begun;
      return outcomes;
    }
  }
}

// ---- Snapshot -----------------------------------------------------------------------------

Snapshot::Snapshot(Database& database) : database_(database) {
  // Inside a write batch, reads go to the batch's connection, never to a shared transaction.
  if (database_.batchConnection() == nullptr) {
    SharedRead* shared = database_.threadSharedRead();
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
      if (opened) database_.wakeSweeper();
      if (holdsLogBack) database_.wantCheckpoint();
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

// ---- The process-wide handle ---------------------------------------------------------------

namespace {
std::unique_ptr<Database>& processHandle() {
  static std::unique_ptr<Database> handle;
  return handle;
}
}  // namespace

void initConnection(std::string path) {
  processHandle() = std::make_unique<Database>(std::move(path));
}

Database& conn() {
  std::unique_ptr<Database>& handle = processHandle();
  if (!handle) {
    log::write("[FATAL] the database handle was used before initConnection()");
    std::abort();
  }
  return *handle;
}

}  // namespace qm::storage::sqlite
