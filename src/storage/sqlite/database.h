// The database handle `conn`: a pool of SQLite connections to one file, safe for many
// threads. Making the handle touches no file; the first statement opens (and creates) it.
// Each connection: read-write-create, multi-thread mode (each is used by one thread at a
// time, see Connection::open), busy timeout 5000 ms, journal_mode WAL, synchronous FULL,
// locking_mode NORMAL. Statements are prepared once per connection and reused. Writes from this
// process queue at one gate (write_gate.h), so they wait for each other in order instead of
// sleeping in SQLite's busy handler; the busy timeout still bounds the wait for another
// process's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/status.h"
#include "storage/sqlite/param.h"
#include "storage/sqlite/rows.h"

namespace qm::storage::sqlite {

class Connection;
class ConnectionPool;
struct SharedRead;

// How long a thread may keep serving snapshots from one read transaction (see Snapshot): the
// bound on how late a commit of another process can show, and on how long a reader that
// stopped reading can hold a checkpoint back.
inline constexpr std::chrono::milliseconds kSharedReadMaxAge{2};

class Database {
 public:
  friend class Snapshot;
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
  struct Reads;
  // The connection of the batch this thread is running for this database, if any.
  Connection* batchConnection() const;
  // The calling thread's shared read transaction, made on first use.
  SharedRead* threadSharedRead();
  void wakeSweeper();
  void startSweeperLocked();  // under the sweeper's mutex
  void sweep();
  void stopSweeper();
  // Ends the idle shared transactions that are due; when the next one is due.
  std::optional<std::chrono::steady_clock::time_point> sweepSharedReads();
  // Asks the sweeper for a checkpoint of a log that waits for one.
  void wantCheckpoint();
  const uint64_t id_;  // tells this handle apart in per-thread state, even at a reused address
  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<Reads> reads_;
};

// One state of the database for the lookups of a request, read inside one read transaction,
// which takes the write-ahead log's read lock once instead of once per statement. Never write
// through it.
//
// Taking that lock costs about as much as a whole small request, so the snapshots a thread
// takes one after another share one read transaction, kept open between them, while it is
// fresh:
// - no write of this process has committed since it began (the writer counts its commits
//   before it answers anyone, so a client that got its reply sees its write in its next
//   request, on whatever thread that runs);
// - the header of the log's index is unchanged since it began: no process has committed and
//   no checkpoint has copied frames (so another process's commit shows in the next snapshot);
// - it began less than kSharedReadMaxAge ago (the bound, should the header be unreadable).
// A transaction that went stale is ended and a new one begun. One that its thread leaves
// idle is ended by a sweeping thread once it is that old, and while the log has grown to its
// checkpoint and is not all copied, each snapshot reads in a transaction of its own, ended
// with it: so readers never keep checkpoints from finishing, nor the log from starting over
// from its beginning. A snapshot taken while another one of the same thread is still open
// shares that one's transaction only while it is fresh, and otherwise reads on a connection
// of its own.
class Snapshot {
 public:
  explicit Snapshot(Database& database);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // As Database::query and queryRow; a failure to open the connection or to begin is reported
  // by every statement.
  Status query(std::string_view sql, std::initializer_list<Param> params, Rows* rows);
  Status queryRow(std::string_view sql, std::initializer_list<Param> params,
                  const std::function<Status(const Rows&)>& read);
  // Lets go of the read transaction now, as the destruction would; every statement fails
  // afterwards. Close its results first.
  void end();

 private:
  Database& database_;
  SharedRead* shared_ = nullptr;            // the thread's shared transaction, when used
  std::unique_ptr<Connection> connection_;  // otherwise a connection of this snapshot's own
  Connection* reading_ = nullptr;           // the one of the two that the statements run on
  Status status_;
};

// The process-wide handle, made at start-up.
void initConnection(std::string path);
Database& conn();

}  // namespace qm::storage::sqlite
