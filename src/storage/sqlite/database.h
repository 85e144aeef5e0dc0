// The database handle `conn`: a pool of SQLite connections to one file, safe for many
// threads. Making the handle touches no file; the first statement opens (and creates) it.
// Each connection: read-write-create, multi-thread mode (each is used by one thread at a
// time, see Connection::open), busy timeout 5000 ms, journal_mode WAL, synchronous FULL,
// locking_mode NORMAL. Statements are prepared once per connection and reused. Writes from this
// process queue at one gate (write_gate.h), so they wait for each other in order instead of
// sleeping in SQLite's busy handler; the busy timeout still bounds the wait for another
// process's lock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/status.h"
#include "storage/value.h"

namespace qm::storage::sqlite {

// A statement parameter: NULL, integer, double or text.
using Param = Value;

class Database;
class Connection;
struct SharedRead;

// How long a thread may keep serving snapshots from one read transaction (see Snapshot): the
// bound on how late a commit of another process can show, and on how long a reader that
// stopped reading can hold a checkpoint back.
inline constexpr std::chrono::milliseconds kSharedReadMaxAge{2};

// An open multi-row result. Holds its connection until closed (or destroyed), so other
// statements may run meanwhile on other connections. The query that opens it has already
// taken the first step: a statement that cannot run at all fails the query, and
// iterationStatus() reports only failures after that.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false when the rows are exhausted or stepping failed.
  bool next();
  // After next() returned false: the stepping error, if any.
  const Status& iterationStatus() const { return iterationStatus_; }
  // Column readers for the current row; a NULL (or a non-integer text for readInt) fails. The
  // common case (an integer, a text) is read inline: listings read every column of every row.
  //
  // The column's value is taken once and read with the value calls, which skip the checks every
  // column call repeats; that is safe because a connection is used by one thread at a time.
  Status readInt(int column, int64_t* out) const {
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    if (sqlite3_value_type(value) != SQLITE_INTEGER) return readOtherInt(column, out);
    *out = sqlite3_value_int64(value);
    return Status::Ok();
  }
  Status readText(int column, std::string_view* out) const {  // valid until next()
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    // The text first: it is null only for NULL (or when converting ran out of memory).
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr) return readNullText(column, out);
    *out = std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_value_bytes(value)));
    return Status::Ok();
  }
  Status readText(int column, std::string* out) const;
  // Gives the connection back. Reports a failure to reset the statement; a result that ran
  // out or failed to step has nothing more to report (its error is iterationStatus()).
  Status close();

 private:
  friend class Connection;
  friend class Database;
  // The uncommon cases of the readers: a real, a text, a blob or NULL; a NULL text.
  Status readOtherInt(int column, int64_t* out) const;
  Status readNullText(int column, std::string_view* out) const;
  Connection* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  Database* owner_ = nullptr;  // null when the connection is leased by a transaction
  bool holdsWriteGate_ = false;
  bool finished_ = false;    // stepping again after the end would run the statement anew
  bool rowPending_ = false;  // query() stepped to the first row; next() hands it out
  Status iterationStatus_;
};

// A leased connection for statements that must share one connection (transactions). Inside
// a transaction, run every statement on this connection: the transaction holds the write
// queue, so a write through conn() from the same thread would wait for it and time out.
class Connection {
 public:
  friend class Snapshot;
  ~Connection();
  // Runs a statement to completion; `changes` receives the rows it changed.
  Status exec(std::string_view sql, std::initializer_list<Param> params,
              int64_t* changes = nullptr);
  // Runs a query up to its first row and hands back its open result (which keeps this
  // connection busy); a failure before the first row is the query's.
  Status query(std::string_view sql, std::initializer_list<Param> params, Rows* rows);
  // Runs a multi-statement script without parameters.
  Status execScript(const std::string& script);
  // Runs `beginSql` (BEGIN, BEGIN IMMEDIATE) and starts the transaction on the database's
  // current schema, whatever another process changed since this connection last read it.
  Status begin(std::string_view beginSql);
  // Runs a query and reads its first row with `read`; NoRow when there is none.
  Status queryRow(std::string_view sql, std::initializer_list<Param> params,
                  const std::function<Status(const Rows&)>& read);
  sqlite3* raw() const { return db_; }

 private:
  friend class Database;
  friend class Rows;
  Status open(const std::string& path);
  // Finalizes the cached statements and closes the file, reporting a failure to close.
  Status close();
  // Takes the cached statement for `sql` (preparing it on first use) and binds `params`;
  // `copyText` copies bound texts for statements that outlive the call.
  Status prepare(std::string_view sql, std::initializer_list<Param> params, bool copyText,
                 sqlite3_stmt** out);
  // Resets the statement and puts it back in the cache; reports a failed reset.
  Status release(sqlite3_stmt* statement);
  sqlite3* db_ = nullptr;
  bool inTransaction_ = false;  // the write queue is held by Database::transaction
  bool readLease_ = false;      // handed out for a read (see Database::acquire)
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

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

  const std::string& path() const { return path_; }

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
  friend class Rows;
  struct Pool;
  // What a connection is taken for: reads are bounded (readConnectionBound()), the rest not.
  enum class Lease { kRead, kOther };
  // Takes an idle connection or opens a new one; a read beyond the bound is refused.
  Status acquire(std::unique_ptr<Connection>* out, Lease lease = Lease::kOther);
  // Counts a read's connection as given back (nothing for other leases).
  void endLease(Connection* connection);
  // The connection of the batch this thread is running for this database, if any.
  Connection* batchConnection() const;
  // A pooled connection holding the write queue inside BEGIN IMMEDIATE, for transaction()
  // and runBatch(); ended (rolled back unless committed) on destruction.
  class WriteTransaction;
  void giveBack(Connection* connection);
  // Counts a write of this process that may have committed; snapshots begun before it are
  // not shared any more.
  void noteCommit() { commits_.fetch_add(1, std::memory_order_acq_rel); }
  // The calling thread's shared read transaction, made on first use.
  SharedRead* threadSharedRead();
  void wakeSweeper();
  void startSweeperLocked();  // under the sweeper's mutex
  void sweep();
  void stopSweeper();
  // Ends the idle shared transactions that are due; when the next one is due.
  std::optional<std::chrono::steady_clock::time_point> sweepSharedReads();
  // A passive checkpoint; false when some frames could not be copied yet.
  bool checkpoint();
  // Asks the sweeper for a checkpoint of a log that waits for one.
  void wantCheckpoint();
  const uint64_t id_;  // tells this handle apart in per-thread state, even at a reused address
  std::string path_;
  std::unique_ptr<Pool> pool_;
  std::atomic<uint64_t> commits_{0};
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

// How many connections of one handle may read at once: four per usable CPU, at least 64. A
// read that finds them all in use fails (and the first to find so logs it) instead of
// opening another; writes are never held to it.
size_t readConnectionBound();

// The process-wide handle, made at start-up.
void initConnection(std::string path);
Database& conn();

}  // namespace qm::storage::sqlite
