// Checkpoints of the write-ahead log: the commit hook every connection installs, which
// checkpoints the log once it holds kCheckpointFrames and counts frames and checkpoints for
// the metrics (storage/figures.h), and the passive checkpoint the sweeper runs for a log that
// writes left waiting. Both are safe from any thread; neither waits for a reader.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace qm::storage::sqlite {

class ConnectionPool;

// The write-ahead log is checkpointed once it holds this many frames (SQLite's own default).
inline constexpr uint32_t kCheckpointFrames = 1000;

// The hook of sqlite3_wal_hook, in place of SQLite's own: runs on the committing thread at
// the end of each commit; `frames` is what the log holds after it.
int afterCommit(void*, sqlite3* db, const char* name, int frames);

// A passive checkpoint on a connection of `pool`; false when some frames could not be
// copied yet (a reader still needs them) or no connection could be opened.
bool checkpointPassively(ConnectionPool& pool);

}  // namespace qm::storage::sqlite
