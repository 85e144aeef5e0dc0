// The connections of one database file: idle ones kept for reuse, new ones opened on demand,
// reads held to a bound; and this process's count of writes that may have committed, which
// tells a shared read transaction that it went stale (see snapshot.h). Internal to the SQLite
// engine. Safe for many threads: the lists are kept under one mutex that is never held across
// a statement; a connection handed out belongs to its holder until given back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ground/status.h"
#include "storage/sqlite/param.h"

namespace qm::storage::sqlite {

class Connection;
class Rows;

// How many connections of one pool may read at once: four per usable CPU, at least 64. A
// read that finds them all in use fails (and the first to find so logs it) instead of
// opening another; writes are never held to it.
size_t readConnectionBound();

class ConnectionPool {
 public:
  explicit ConnectionPool(std::string path);  // touches no file
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& path() const { return path_; }

  // What a connection is taken for: reads are bounded (readConnectionBound()), the rest not.
  enum class Lease { kRead, kOther };
  // Takes an idle connection or opens a new one; a read beyond the bound is refused.
  Status acquire(std::unique_ptr<Connection>* out, Lease lease = Lease::kOther);
  // Counts a read's connection as given back (nothing for other leases), for a connection
  // that is closed instead of given back.
  void endLease(Connection* connection);
  // Takes a connection back, rolling back a transaction left open on it.
  void giveBack(Connection* connection);

  // One statement on a pooled connection; a write is counted (noteCommit) once it is done.
  // A result holds its connection until it is closed.
  Status exec(std::string_view sql, std::initializer_list<Param> params, int64_t* changes);
  Status query(std::string_view sql, std::initializer_list<Param> params, Rows* rows);
  Status queryRow(std::string_view sql, std::initializer_list<Param> params,
                  const std::function<Status(const Rows&)>& read);
  Status execScript(const std::string& script);

  // Closes `others` (connections whose leases have ended) and every idle connection, the
  // last of which checkpoints the log; the first failure to close.
  Status closeIdle(std::vector<std::unique_ptr<Connection>> others);

  // Counts a write of this process that may have committed; snapshots begun before it are
  // not shared any more. Counted before the write's caller is answered.
  void noteCommit() { commits_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t commits() const { return commits_.load(std::memory_order_acquire); }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t readLeases_ = 0;     // connections handed out for reads, shared ones included
  bool boundLogged_ = false;  // the line for reaching the bound is out
  std::atomic<uint64_t> commits_{0};
};

}  // namespace qm::storage::sqlite
