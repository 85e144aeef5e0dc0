#include "storage/sqlite/log_checkpoints.h"

#include <atomic>
#include <memory>

#include "storage/figures.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/log_gap.h"

namespace qm::storage::sqlite {

// SQLite's own hook checkpoints at the end of a commit once the log holds kCheckpointFrames;
// this one, which takes its place, does the same and counts the log's frames and checkpoints
// for the metrics.
int afterCommit(void*, sqlite3* db, const char* name, int frames) {
  static std::atomic<int> lastFrames{0};
  const int before = lastFrames.exchange(frames, std::memory_order_relaxed);
  WriteFigures& figures = writeFigures();
  // A log started anew holds only this commit's frames.
  figures.walFrames.fetch_add(static_cast<uint64_t>(frames > before ? frames - before : frames),
                              std::memory_order_relaxed);
  if (frames >= static_cast<int>(kCheckpointFrames)) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    figures.checkpoints.fetch_add(1, std::memory_order_relaxed);
  }
  logMoved();
  return SQLITE_OK;
}

bool checkpointPassively(ConnectionPool& pool) {
  std::unique_ptr<Connection> connection;
  if (!pool.acquire(&connection).ok()) return false;
  int logFrames = -1;
  int copiedFrames = -1;
  const int rc = sqlite3_wal_checkpoint_v2(connection->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &logFrames, &copiedFrames);
  pool.giveBack(connection.release());
  if (rc == SQLITE_OK) {
    writeFigures().checkpoints.fetch_add(1, std::memory_order_relaxed);
    logMoved();
  }
  // Busy: another checkpoint runs (another process's), which does the same work.
  return rc == SQLITE_BUSY || (rc == SQLITE_OK && copiedFrames == logFrames);
}

}  // namespace qm::storage::sqlite
