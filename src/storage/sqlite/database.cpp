/*
 * Routes statements for one database file either to the connection of a running write batch or to
 * the pool. Single statements ask batchConnection() first and fall back to the pool when it
 * returns null; scripts go straight to the pool. The process-wide handle at the end must be set by
 * initProcessDatabase() before processDatabase() is called.
 */
#include "storage/sqlite/database.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ground/log.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/shared_read.h"
#include "storage/sqlite/sweeper.h"
#include "storage/sqlite/write_batch.h"

namespace qm::storage::sqlite {

Database::Database(std::string path)
    : pool_(std::make_unique<ConnectionPool>(std::move(path))),
      sharedReads_(std::make_unique<SharedReads>()),
      sweeper_(std::make_unique<Sweeper>(*sharedReads_, *pool_)) {
  // The pool's constructor only stores the path, so this still runs before the pool opens its
  // first connection.
  configureLibraryOnce();
}

// The sweeper stops first, then the shared transactions end, then the pool closes.
Database::~Database() = default;

const std::string& Database::path() const { return pool_->path(); }

Status Database::exec(std::string_view sql, std::initializer_list<Param> params, int64_t* changes) {
  // Zeroed here because the pool can fail to open a connection before Connection::exec gets to
  // reset it.
  if (changes != nullptr) *changes = 0;
  if (Connection* batch = batchConnection(*pool_)) return batch->exec(sql, params, changes);
  return pool_->exec(sql, params, changes);
}

Status Database::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  // An open result holds its connection, so closing it first lets the pool reuse that one instead
  // of opening another.
  rows->close();
  if (Connection* batch = batchConnection(*pool_)) return batch->query(sql, params, rows);
  return pool_->query(sql, params, rows);
}

Status Database::execScript(const std::string& script) { return pool_->execScript(script); }

Status Database::transaction(const std::function<Status(Connection&)>& body) {
  return runTransaction(*pool_, body);
}

std::vector<Status> Database::runBatch(const std::vector<std::function<Status()>*>& jobs) {
  return sqlite::runBatch(*pool_, jobs);
}

Status Database::queryRow(std::string_view sql, std::initializer_list<Param> params,
                          const std::function<Status(const Rows&)>& read) {
  if (Connection* batch = batchConnection(*pool_)) return batch->queryRow(sql, params, read);
  Rows rows;
  Status status = query(sql, params, &rows);
  if (!status.ok()) return status;
  return readFirstRow(rows, read);
}

Status Database::closeIdle() {
  // The sweeper starts again if anything reads later.
  sweeper_->stop();
  // Detached shared connections join the pool's idle ones, and the first failure to close is
  // returned.
  return pool_->closeIdle(sharedReads_->detachIdle(*pool_));
}

// ---- The process-wide handle ---------------------------------------------------------------

namespace {
std::unique_ptr<Database>& processHandle() {
  static std::unique_ptr<Database> handle;
  return handle;
}
}  // namespace

void initProcessDatabase(std::string path) {
  // A second call destroys the previous Database, leaving references to it dangling.
  processHandle() = std::make_unique<Database>(std::move(path));
}

Database& processDatabase() {
  std::unique_ptr<Database>& handle = processHandle();
  if (!handle) {
    log::write("[FATAL] the database handle was used before initProcessDatabase()");
    std::abort();
  }
  return *handle;
}

}  // namespace qm::storage::sqlite
