#include "storage/sqlite/connection_pool.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "ground/cpu.h"
#include "ground/log.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/rows.h"

namespace qm::storage::sqlite {
namespace {

// Connections that read at once (the I/O threads' shared transactions, snapshots of their own,
// exports): four per usable CPU, at least this many. Each holds its page cache (up to 2 MiB).
constexpr size_t kLeastReadConnectionBound = 64;

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

size_t readConnectionBound() {
  return std::max<size_t>(kLeastReadConnectionBound, 4 * size_t{usableCpuCount()});
}

ConnectionPool::ConnectionPool(std::string path) : path_(std::move(path)) {}

Status ConnectionPool::acquire(std::unique_ptr<Connection>* out, Lease lease) {
  const bool reads = lease == Lease::kRead;
  {
    std::lock_guard lock(mutex_);
    if (reads) {
      const size_t bound = readConnectionBound();
      if (readLeases_ >= bound) {
        if (!boundLogged_) {
          boundLogged_ = true;
          log::write("[WARN] The database's read connections reached their bound of", bound, "at",
                     std::to_string(unixSeconds()) + ":",
                     "reads that find none free fail until one is given back");
        }
        return Status::Error("all " + std::to_string(bound) +
                             " read connections of the database are in use");
      }
      ++readLeases_;
    }
    if (!idle_.empty()) {
      *out = std::move(idle_.back());
      idle_.pop_back();
      (*out)->readLease_ = reads;
      return Status::Ok();
    }
  }
  // Writes and checkpoints are never refused: a statement that finds no idle connection
  // opens one; reads do too, up to their bound.
  auto connection = std::make_unique<Connection>();
  Status opened = connection->open(path_);
  connection->readLease_ = reads;
  if (!opened.ok()) {
    endLease(connection.get());
    return opened;
  }
  *out = std::move(connection);
  return Status::Ok();
}

void ConnectionPool::endLease(Connection* connection) {
  if (!connection->readLease_) return;
  connection->readLease_ = false;
  std::lock_guard lock(mutex_);
  --readLeases_;
  // Logged again only once the reads have let go of a quarter of the bound.
  if (readLeases_ <= readConnectionBound() * 3 / 4) boundLogged_ = false;
}

void ConnectionPool::giveBack(Connection* connection) {
  // A connection never goes back to the pool inside a transaction somebody forgot to end.
  if (!sqlite3_get_autocommit(connection->db_)) {
    sqlite3_exec(connection->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  endLease(connection);
  std::lock_guard lock(mutex_);
  idle_.emplace_back(connection);
}

Status ConnectionPool::exec(std::string_view sql, std::initializer_list<Param> params,
                            int64_t* changes) {
  std::unique_ptr<Connection> connection;
  Status status = acquire(&connection);
  if (!status.ok()) return status;
  status = connection->exec(sql, params, changes);
  giveBack(connection.release());
  noteCommit();  // it may have been a write, which has committed by now
  return status;
}

Status ConnectionPool::query(std::string_view sql, std::initializer_list<Param> params,
                             Rows* rows) {
  std::unique_ptr<Connection> connection;
  Status status = acquire(&connection);
  if (!status.ok()) return status;
  status = connection->query(sql, params, rows);
  if (!status.ok()) {
    giveBack(connection.release());
    return status;
  }
  rows->owner_ = this;  // the result now holds the connection until it is closed
  connection.release();
  return Status::Ok();
}

Status ConnectionPool::queryRow(std::string_view sql, std::initializer_list<Param> params,
                                const std::function<Status(const Rows&)>& read) {
  Rows rows;
  Status status = query(sql, params, &rows);
  if (!status.ok()) return status;
  return readFirstRow(rows, read);
}

Status ConnectionPool::execScript(const std::string& script) {
  std::unique_ptr<Connection> connection;
  Status status = acquire(&connection);
  if (!status.ok()) return status;
  status = connection->execScript(script);
  giveBack(connection.release());
  noteCommit();
  return status;
}

Status ConnectionPool::closeIdle(std::vector<std::unique_ptr<Connection>> others) {
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : idle_) others.push_back(std::move(connection));
    idle_.clear();
  }
  Status first;
  for (auto& connection : others) {
    Status closed = connection->close();
    if (first.ok() && !closed.ok()) first = closed;
  }
  return first;
}

}  // namespace qm::storage::sqlite
