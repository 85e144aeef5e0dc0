// One SQLite connection and its statement cache, the engine's process-wide write gate, and
// the error texts its statements report. Internal to the SQLite engine: callers get a
// connection as the body of a transaction (Database::transaction), the rest of the engine
// takes one from a ConnectionPool.
//
// Each connection: read-write-create, multi-thread mode (one thread uses it at a time; it may
// move between threads in between), busy timeout kBusyTimeout, journal_mode WAL, synchronous
// FULL, locking_mode NORMAL, and the commit hook of log_checkpoints.h. Statements are
// prepared once per connection and reused. Writes outside a transaction take writeGate() for
// as long as they run (a write that returns rows: until its result is closed).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "ground/status.h"
#include "storage/sqlite/param.h"
#include "storage/sqlite/rows.h"
#include "storage/sqlite/write_gate.h"

namespace qm::storage::sqlite {

// How long a statement waits for another process's lock, and a write of this process for
// the writes queued before it at the gate.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Every write of this process waits its turn here, whichever file it goes to.
WriteGate& writeGate();

// "database is locked": a write that waited out kBusyTimeout at the gate.
Status lockedError();
// The connection's last error text.
Status errorOf(sqlite3* db);

// Sets the library's process-wide options before its first use; later calls do nothing.
void configureLibraryOnce();

// A connection for statements that must share one connection (transactions). Inside a
// transaction, run every statement on this connection: the transaction holds the write
// gate, so a write through the database handle from the same thread would wait for it and
// time out.
class Connection {
 public:
  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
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
  // The pool opens, closes and leases connections; a result gives its statement back; a
  // write transaction marks the gate as held for the connection's statements.
  friend class ConnectionPool;
  friend class Rows;
  friend class WriteTransaction;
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
  bool inTransaction_ = false;  // the write gate is held by a WriteTransaction
  bool readLease_ = false;      // handed out for a read (see ConnectionPool::acquire)
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

}  // namespace qm::storage::sqlite
