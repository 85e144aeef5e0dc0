#include "storage/sqlite/wal_index_header.h"

#include <cstring>

namespace qm::storage::sqlite {
namespace {

// The size of a region of the index as the write-ahead log asks the VFS for it (32 KiB): the
// mapping is looked up by region number and this size, as the log itself does.
constexpr int kIndexRegionBytes = 32768;

// Whether the connection's database is in WAL mode; the statement's read also maps the
// index's first region, as every read transaction in WAL mode does.
bool inWalMode(sqlite3* connection) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, "PRAGMA journal_mode", -1, &statement, nullptr) != SQLITE_OK) {
    return false;
  }
  bool wal = false;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(statement, 0);
    wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  sqlite3_finalize(statement);
  return wal;
}

}  // namespace

void WalIndexHeader::map(sqlite3* connection) {
  unmap();
  // Asked first: the VFS would open shared memory for a connection that has none yet.
  if (!inWalMode(connection)) return;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return;
  }
  // Not extending: only a region the log has mapped already is handed out, never a new one.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK) return;
  base_ = static_cast<const unsigned char*>(const_cast<void*>(region));
}

}  // namespace qm::storage::sqlite
