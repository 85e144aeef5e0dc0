// The read view of one request on the SQLite engine; the comment of Snapshot says how the
// views of a thread share one read transaction and when they stop sharing it.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "ground/status.h"
#include "storage/sqlite/param.h"
#include "storage/sqlite/rows.h"

namespace qm::storage::sqlite {

class Connection;
class Database;
struct SharedRead;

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
// of its own. Inside a write batch (Database::runBatch) a snapshot never shares the thread's
// transaction: it reads on a connection of its own.
//
// Threading: a snapshot is used on the thread that made it, and ends there (it may hold that
// thread's shared transaction); the database handle must outlive it.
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

}  // namespace qm::storage::sqlite
