#include "storage/sqlite/write_batch.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"

namespace qm::storage::sqlite {
namespace {

// The batch the current thread is running (the writer thread, between BEGIN and COMMIT).
thread_local const ConnectionPool* batchOwner = nullptr;
thread_local Connection* batchLease = nullptr;

}  // namespace

Connection* batchConnection(const ConnectionPool& pool) {
  return batchOwner == &pool ? batchLease : nullptr;
}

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

Status runTransaction(ConnectionPool& pool, const std::function<Status(Connection&)>& body) {
  if (Connection* batch = batchConnection(pool)) {
    // Inside a batch the write transaction is open already: the body gets a savepoint.
    Status status = batch->exec("SAVEPOINT body", {});
    if (!status.ok()) return status;
    status = body(*batch);
    if (!status.ok()) batch->exec("ROLLBACK TO body", {});
    batch->exec("RELEASE body", {});
    return status;
  }
  WriteTransaction lease(pool);
  if (!lease.status().ok()) return lease.status();
  Status status = body(lease.connection());
  if (!status.ok()) return status;
  return lease.connection().exec("COMMIT", {});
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

std::vector<Status> runBatch(ConnectionPool& pool,
                             const std::vector<std::function<Status()>*>& jobs) {
  WriteTransaction lease(pool);
  if (!lease.status().ok()) return std::vector<Status>(jobs.size(), lease.status());
  Connection& connection = lease.connection();
  // While the jobs run, this thread's statements go to the batch's connection; the scope ends
  // on every way out, a throwing job included.
  struct BatchScope {
    BatchScope(const ConnectionPool* owner, Connection* connection) {
      batchOwner = owner;
      batchLease = connection;
    }
    ~BatchScope() {
      batchOwner = nullptr;
      batchLease = nullptr;
    }
  };
  BatchScope scope(&pool, &connection);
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

}  // namespace qm::storage::sqlite
