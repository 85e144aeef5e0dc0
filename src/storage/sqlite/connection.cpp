#include "storage/sqlite/connection.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "storage/sqlite/log_checkpoints.h"

namespace qm::storage::sqlite {

WriteGate& writeGate() {
  static WriteGate gate{kBusyTimeout};
  return gate;
}

Status lockedError() { return Status::Error("database is locked"); }

Status errorOf(sqlite3* db) { return Status::Error(sqlite3_errmsg(db)); }

void configureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Allocation statistics take a global mutex on every allocation and nothing reads them.
    // The call only works before the library is initialized; later it fails harmlessly.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

namespace {

bool onlyBlanksAndSemicolons(const char* text, const char* end) {
  for (; text < end; ++text) {
    char c = *text;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

Status bindParams(sqlite3_stmt* statement, std::initializer_list<Param> params, bool copyText) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<int>(params.size()) != expected) {
    return Status::Error("expected " + std::to_string(expected) + " parameters, got " +
                         std::to_string(params.size()));
  }
  int index = 1;
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(param)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const int64_t* number = std::get_if<int64_t>(&param)) {
      rc = sqlite3_bind_int64(statement, index, *number);
    } else if (const double* real = std::get_if<double>(&param)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else {
      std::string_view text = std::get<std::string_view>(param);
      // An empty view may have no data pointer, which SQLite would bind as NULL.
      const char* data = text.data() != nullptr ? text.data() : "";
      rc = sqlite3_bind_text64(statement, index, data, text.size(),
                               copyText ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return errorOf(sqlite3_db_handle(statement));
    ++index;
  }
  return Status::Ok();
}

}  // namespace

struct Connection::Cache {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Idle prepared statements by SQL text. Usually one each; a second is prepared when the
  // same text runs again while the first still has an open result on this connection.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle;
  // Every statement of this connection and the list it goes back to (map nodes are stable).
  std::unordered_map<sqlite3_stmt*, std::vector<sqlite3_stmt*>*> home;
};

Connection::Connection() = default;

Connection::~Connection() { close(); }

Status Connection::close() {
  if (cache_) {
    for (auto& [statement, list] : cache_->home) sqlite3_finalize(statement);
    cache_->home.clear();
    cache_->idle.clear();
  }
  if (db_ == nullptr) return Status::Ok();
  Status status = sqlite3_close(db_) == SQLITE_OK ? Status::Ok() : errorOf(db_);
  if (!status.ok()) sqlite3_close_v2(db_);  // closes once the last statement is gone
  db_ = nullptr;
  return status;
}

Status Connection::open(const std::string& path) {
  cache_ = std::make_unique<Cache>();
  // No mutex of the library's own: every connection is used by one thread at a time. The pool
  // hands each one to a single holder under its mutex (a statement, a result, a write lease, a
  // checkpoint); a thread's shared read transaction runs statements only on its own thread
  // while snapshots use it, and the sweeper touches it only when none do, under its mutex. The
  // serialized mode would take the connection's mutex on every step and column read.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status failed = db_ != nullptr ? errorOf(db_) : Status::Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return failed;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
  // WAL: readers do not wait for the writer. synchronous FULL syncs the log at every commit,
  // so a write that was answered survives a power loss; the writer thread's batches share one
  // commit, and so one sync, among the writes that wait together.
  rc = sqlite3_exec(db_,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                    "PRAGMA locking_mode=NORMAL;",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Status failed = errorOf(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return failed;
  }
  sqlite3_wal_hook(db_, &afterCommit, nullptr);
  return Status::Ok();
}

Status Connection::prepare(std::string_view sql, std::initializer_list<Param> params, bool copyText,
                           sqlite3_stmt** out) {
  *out = nullptr;
  auto entry = cache_->idle.find(sql);
  sqlite3_stmt* statement = nullptr;
  if (entry != cache_->idle.end() && !entry->second.empty()) {
    statement = entry->second.back();
    entry->second.pop_back();
  } else {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) return errorOf(db_);
    if (statement == nullptr) return Status::Error("empty statement");
    if (!onlyBlanksAndSemicolons(tail, sql.data() + sql.size())) {
      sqlite3_finalize(statement);
      return Status::Error("more than one statement (scripts go through execScript)");
    }
    if (entry == cache_->idle.end()) entry = cache_->idle.try_emplace(std::string(sql)).first;
    cache_->home.emplace(statement, &entry->second);
  }
  Status bound = bindParams(statement, params, copyText);
  if (!bound.ok()) {
    release(statement);
    return bound;
  }
  *out = statement;
  return Status::Ok();
}

Status Connection::release(sqlite3_stmt* statement) {
  Status result = sqlite3_reset(statement) == SQLITE_OK ? Status::Ok() : errorOf(db_);
  sqlite3_clear_bindings(statement);
  cache_->home.at(statement)->push_back(statement);
  return result;
}

Status Connection::exec(std::string_view sql, std::initializer_list<Param> params,
                        int64_t* changes) {
  if (changes != nullptr) *changes = 0;
  sqlite3_stmt* statement = nullptr;
  Status status = prepare(sql, params, /*copyText=*/false, &statement);
  if (!status.ok()) return status;
  const bool writes = !sqlite3_stmt_readonly(statement);
  const bool takesGate = writes && !inTransaction_;
  if (takesGate && !writeGate().acquire()) {
    release(statement);
    return lockedError();
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) {
    if (changes != nullptr && writes) *changes = sqlite3_changes64(db_);
  } else {
    status = errorOf(db_);
  }
  release(statement);
  if (takesGate) writeGate().release();
  return status;
}

Status Connection::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  rows->close();
  rows->iterationStatus_ = Status::Ok();
  rows->finished_ = false;
  rows->rowPending_ = false;
  sqlite3_stmt* statement = nullptr;
  Status status = prepare(sql, params, /*copyText=*/true, &statement);
  if (!status.ok()) return status;
  // A writing statement with a result (RETURNING) keeps the write open until it is closed.
  const bool takesGate = !sqlite3_stmt_readonly(statement) && !inTransaction_;
  if (takesGate && !writeGate().acquire()) {
    release(statement);
    return lockedError();
  }
  // The first step runs here, so that whatever keeps the statement from running reports as a
  // failed query wherever it shows: a statement prepared now fails to prepare when its table
  // is gone, while a cached one prepared earlier fails only at its first step.
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    status = errorOf(db_);
    release(statement);
    if (takesGate) writeGate().release();
    return status;
  }
  rows->connection_ = this;
  rows->statement_ = statement;
  rows->owner_ = nullptr;
  rows->holdsWriteGate_ = takesGate;
  rows->rowPending_ = rc == SQLITE_ROW;
  rows->finished_ = rc == SQLITE_DONE;
  return Status::Ok();
}

Status Connection::begin(std::string_view beginSql) {
  Status status = exec(beginSql, {});
  if (!status.ok()) return status;
  // A statement prepared now is compiled against the schema this connection read last, which
  // another process may have changed since: SQLite notices that only when a statement that
  // reads a table starts, and prepares again only after "no such table" and the like, not
  // after an error such as "cannot modify users because it is a view". This read of the
  // schema table starts the transaction (a deferred one takes its read lock here) and, when
  // the schema changed, makes SQLite drop the one it holds, so every statement of the
  // transaction is compiled against the schema the transaction sees.
  status = exec("SELECT 1 FROM sqlite_schema LIMIT 0", {});
  if (!status.ok()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

Status Connection::execScript(const std::string& script) {
  const bool takesGate = !inTransaction_;
  if (takesGate && !writeGate().acquire()) return lockedError();
  const bool wasAutocommit = sqlite3_get_autocommit(db_) != 0;
  Status status;
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = errorOf(db_);
  } else if (wasAutocommit && !sqlite3_get_autocommit(db_)) {
    status = Status::Error("the script left a transaction open");
  }
  // The script stops at a failing statement; a transaction it opened would otherwise stay
  // open on this connection and keep its half-done changes.
  if (wasAutocommit && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (takesGate) writeGate().release();
  return status;
}

Status Connection::queryRow(std::string_view sql, std::initializer_list<Param> params,
                            const std::function<Status(const Rows&)>& read) {
  Rows rows;
  Status status = query(sql, params, &rows);
  if (!status.ok()) return status;
  return readFirstRow(rows, read);
}

}  // namespace qm::storage::sqlite
