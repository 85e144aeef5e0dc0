// The handle to one SQLite database file, which is what the rest of the engine runs its
// statements through: one statement at a time on a pooled connection, a transaction on one
// connection (the body gets a Connection, connection.h), the writer thread's batches, and
// the orderly stop. Reads for a request go through a Snapshot (snapshot.h) made on the handle.
// Behind it: the pool of connections (connection_pool.h), the threads' shared read
// transactions (shared_read.h), their sweeper (sweeper.h), the write batch (write_batch.h).
//
// Making the handle touches no file; the first statement opens (and creates) it. Every
// connection is set up as connection.h says (WAL, synchronous FULL, busy timeout 5000 ms).
// Writes of this process queue at one gate (write_gate.h), so they wait for each other in
// order instead of sleeping in SQLite's busy handler; the busy timeout still bounds the wait
// for another process's lock. A failure is the database's error text (or "database is
// locked" after the gate's wait), as a Status.
//
// Threading: safe for many threads. A thread running a batch (runBatch) sends its own
// statements to the batch's connection; no other thread does.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ground/status.h"
#include "storage/sqlite/param.h"
#include "storage/sqlite/rows.h"

namespace qm::storage::sqlite {

class Connection;
class ConnectionPool;
class SharedReads;
class Sweeper;

class Database {
 public:
  explicit Database(std::string path);  // touches no file
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement on a pooled connection.
  Status exec(std::string_view sql, std::initializer_list<Param> params,
              int64_t* changes = nullptr);
  Status query(std::string_view sql, std::initializer_list<Param> params, Rows* rows);
  Status execScript(const std::string& script);

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT on one connection; rolls back when the
  // body returns a failure (which is then returned) or when the commit fails.
  Status transaction(const std::function<Status(Connection&)>& body);

  // Single-row helper used by the lookups: runs a query, reads the first row with `read`,
  // and returns NoRow when there is none.
  Status queryRow(std::string_view sql, std::initializer_list<Param> params,
                  const std::function<Status(const Rows&)>& read);

  const std::string& path() const;

  // Closes every idle connection (the last one checkpoints the write-ahead log), the threads'
  // shared read transactions included. For the orderly stop, once no request runs any more.
  Status closeIdle();

  // Runs `jobs` in one write transaction, each inside a savepoint of its own, and commits
  // them together: a job that fails leaves nothing behind and the others still commit. While
  // a job runs, exec(), query(), queryRow() and transaction() called on this thread run on the
  // batch's connection (a transaction becoming a nested savepoint). A job must return the
  // failure of any statement that fails. When a job's failure ends the whole transaction (a
  // full disk, an I/O error), that job keeps its failure and the jobs before it, rolled back
  // with it, run again with the rest in a new transaction: a job may run more than once, and
  // sets whatever it reports afresh on each run. Gives each job's outcome, which is ok only
  // when its writes are committed: a failure to begin or to commit is the outcome of every
  // job it concerned.
  std::vector<Status> runBatch(const std::vector<std::function<Status()>*>& jobs);

 private:
  // A snapshot takes its connection from the pool, its shared transaction from the thread's
  // and wakes the sweeper.
  friend class Snapshot;
  // A search waiting for the log reads the header through the thread's shared transaction,
  // and asks the sweeper for a checkpoint.
  friend void awaitLogGap(Database& database);
  // Destroyed in reverse: the sweeper stops first, then the shared transactions end.
  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<SharedReads> sharedReads_;
  std::unique_ptr<Sweeper> sweeper_;
};

// The process-wide handle: made at start-up by initProcessDatabase (which touches no file),
// before any other thread uses it; used by every request's storage operations and by the
// commands. Using it before it is made is a fault of the program: a fatal line and abort().
void initProcessDatabase(std::string path);
Database& processDatabase();

}  // namespace qm::storage::sqlite
