// copy_db: database.db into the PostgreSQL database, in one transaction on each side (a
// read transaction on SQLite, so the copy is of one state of the file).
#include "storage/copy/copy_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ground/log.h"
#include "storage/postgres/pool.h"
#include "storage/postgres/search_words_build.h"
#include "storage/postgres/url.h"

namespace qm::storage {
namespace {

// The target's side: the PostgreSQL database of DATABASE_URL, through the process pool.
using postgres::Connection;
using postgres::oneLine;
using postgres::pool;
using postgres::Result;

constexpr const char* kSqliteFile = "database.db";
// A progress line after this many rows of a table.
constexpr int64_t kProgressEvery = 10000;
// Rows are sent in chunks of about this size.
constexpr size_t kChunkBytes = 1 << 20;

[[noreturn]] void copyFailed(const std::string& message) {
  log::fatal("[FATAL] Unknown while copying database at", log::secondsColon(), message);
}

// The SQLite file, read-only, inside one read transaction.
class SqliteSource {
 public:
  SqliteSource() {
    struct stat info;
    if (stat(kSqliteFile, &info) != 0) {
      copyFailed(std::string(kSqliteFile) + ": " + std::strerror(errno));
    }
    if (sqlite3_open_v2(kSqliteFile, &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      fail("open");
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("BEGIN");
  }
  ~SqliteSource() { sqlite3_close_v2(db_); }

  [[noreturn]] void fail(std::string_view what) {
    copyFailed(std::string(kSqliteFile) + ": " + std::string(what) + ": " +
               (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail(sql);
    return statement;
  }

  int64_t number(const std::string& sql) {
    sqlite3_stmt* statement = prepare(sql);
    int64_t value = 0;
    int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    } else if (stepped != SQLITE_DONE) {
      sqlite3_finalize(statement);
      fail(sql);
    }
    sqlite3_finalize(statement);
    return value;
  }

  // The highest id the table ever gave out: its AUTOINCREMENT counter, or its highest id
  // where there is no counter.
  int64_t highestId(const std::string& table, const std::string& idColumn) {
    int64_t counter = 0;
    if (number("SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_sequence'") > 0) {
      counter =
          number("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = '" + table + "'");
    }
    return std::max(counter, number("SELECT COALESCE(MAX(" + idColumn + "), 0) FROM " + table));
  }

 private:
  sqlite3* db_ = nullptr;
};

// What one table's copy reads and writes. In `columns`, an integer column is copied as a
// PostgreSQL bigint, every other as its bytes (text or bytea).
struct TableCopy {
  const char* table;
  const char* idColumn;
  const char* select;  // the SQLite query, ordered by id
  const char* target;  // the PostgreSQL column list
  std::vector<bool> integer;
};

void appendInt16(std::string& out, int16_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}
void appendInt32(std::string& out, int32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
void appendInt64(std::string& out, int64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

class Copier {
 public:
  Copier(SqliteSource& source, Connection& target) : source_(source), target_(target) {}

  // Streams the rows of one table into PostgreSQL by COPY in binary form (raw bytes, so NUL
  // and NULL need no escaping); returns how many were sent.
  int64_t copy(const TableCopy& table, int64_t total) {
    PGconn* conn = target_.raw();
    const std::string copySql =
        std::string("COPY ") + table.table + " (" + table.target + ") FROM STDIN (FORMAT binary)";
    PGresult* started = PQexec(conn, copySql.c_str());
    if (PQresultStatus(started) != PGRES_COPY_IN) {
      std::string message = oneLine(PQresultErrorMessage(started));
      PQclear(started);
      copyFailed(std::string(table.table) + ": " + message);
    }
    PQclear(started);

    std::string buffer("PGCOPY\n\377\r\n\0", 11);
    appendInt32(buffer, 0);  // flags
    appendInt32(buffer, 0);  // header extension length
    sqlite3_stmt* rows = source_.prepare(table.select);
    const int columns = static_cast<int>(table.integer.size());
    int64_t sent = 0;
    int stepped;
    while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
      appendInt16(buffer, static_cast<int16_t>(columns));
      for (int column = 0; column < columns; ++column) {
        if (sqlite3_column_type(rows, column) == SQLITE_NULL) {
          appendInt32(buffer, -1);
        } else if (table.integer[column]) {
          appendInt32(buffer, 8);
          appendInt64(buffer, sqlite3_column_int64(rows, column));
        } else {
          // The bytes as stored, NUL included (a text read as a blob is not converted).
          const void* bytes = sqlite3_column_blob(rows, column);
          const int size = sqlite3_column_bytes(rows, column);
          appendInt32(buffer, size);
          buffer.append(static_cast<const char*>(bytes), static_cast<size_t>(size));
        }
      }
      ++sent;
      if (buffer.size() >= kChunkBytes) flush(buffer, table.table);
      if (sent % kProgressEvery == 0) {
        log::write("[INFO] Copying", table.table + std::string(":"), sent, "of", total);
      }
    }
    sqlite3_finalize(rows);
    if (stepped != SQLITE_DONE) source_.fail(table.select);
    appendInt16(buffer, -1);
    flush(buffer, table.table);
    if (PQputCopyEnd(conn, nullptr) != 1) {
      copyFailed(std::string(table.table) + ": " + oneLine(PQerrorMessage(conn)));
    }
    std::string error;
    while (PGresult* result = PQgetResult(conn)) {
      if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty()) {
        error = oneLine(PQresultErrorMessage(result));
      }
      PQclear(result);
    }
    if (!error.empty()) copyFailed(std::string(table.table) + ": " + error);
    return sent;
  }

 private:
  void flush(std::string& buffer, const char* table) {
    if (PQputCopyData(target_.raw(), buffer.data(), static_cast<int>(buffer.size())) != 1) {
      copyFailed(std::string(table) + ": " + oneLine(PQerrorMessage(target_.raw())));
    }
    buffer.clear();
  }

  SqliteSource& source_;
  Connection& target_;
};

const std::array<TableCopy, 3> kTables = {{
    {"users",
     "id",
     "SELECT id, username, lower(username), password, created, versionTwoLegacyPassword "
     "FROM users ORDER BY id",
     "id, username, lowerusername, password, created, versiontwolegacypassword",
     {true, false, false, false, false, false}},
    {"notes",
     "id",
     "SELECT id, creator, created, edited, title, content FROM notes ORDER BY id",
     "id, creator, created, edited, title, content",
     {true, true, false, false, false, false}},
    {"sessions",
     "sessionid",
     "SELECT sessionid, session, id, device FROM sessions ORDER BY sessionid",
     "sessionid, session, id, device",
     {true, false, true, false}},
}};

// The number in the first column of the first row of `sql`, run on the target.
int64_t targetNumber(Connection& target, const std::string& sql) {
  Result result;
  int64_t value = 0;
  Status status = target.execute(sql, &result);
  if (status.ok()) status = result.readInt(0, 0, &value);
  if (!status.ok()) copyFailed(status.message());
  return value;
}

}  // namespace

void copyDb() {
  SqliteSource source;
  std::array<int64_t, kTables.size()> counts{};
  for (size_t i = 0; i < kTables.size(); ++i) {
    counts[i] = source.number(std::string("SELECT count(*) FROM ") + kTables[i].table);
  }

  pool().runHere([&](Connection& target) {
    if (Status begun = target.execute("BEGIN"); !begun.ok()) copyFailed(begun.message());
    // Copying a large file is one long statement per table: the timeout still bounds each
    // wait for the server and the wait for the lock below, not the copy's own work.
    if (Status unbounded = target.execute("SET LOCAL statement_timeout = 0"); !unbounded.ok()) {
      copyFailed(unbounded.message());
    }
    bool haveTables = false;
    Status checked = target.queryBool(
        "SELECT to_regclass('users') IS NOT NULL AND to_regclass('notes') IS NOT NULL AND "
        "to_regclass('sessions') IS NOT NULL AND to_regclass('spaces') IS NOT NULL",
        &haveTables);
    if (!checked.ok()) copyFailed(checked.message());
    if (!haveTables) {
      copyFailed("the PostgreSQL database has no tables of Quillmere: run init_db first");
    }
    // No server may write while the copy runs; the lock waits for any that does.
    if (Status locked =
            target.execute("LOCK TABLE users, notes, sessions, spaces IN EXCLUSIVE MODE");
        !locked.ok()) {
      copyFailed(locked.message());
    }
    std::string held;
    for (const TableCopy& table : kTables) {
      int64_t rows = targetNumber(target, std::string("SELECT count(*) FROM ") + table.table);
      if (rows > 0) {
        held += (held.empty() ? "" : ", ") + std::to_string(rows) + " rows in " + table.table;
      }
    }
    if (!held.empty()) {
      copyFailed("the PostgreSQL database is not empty (" + held +
                 "): copy_db copies only into a database that holds no rows");
    }
    // Rows of accounts deleted earlier say nothing about the accounts copied now.
    if (Status cleared = target.execute("DELETE FROM spaces"); !cleared.ok()) {
      copyFailed(cleared.message());
    }

    Copier copier(source, target);
    for (size_t i = 0; i < kTables.size(); ++i) {
      const TableCopy& table = kTables[i];
      int64_t sent = copier.copy(table, counts[i]);
      int64_t stored = targetNumber(target, std::string("SELECT count(*) FROM ") + table.table);
      if (sent != counts[i] || stored != counts[i]) {
        copyFailed(std::string(table.table) + ": " + std::to_string(counts[i]) +
                   " rows in database.db, " + std::to_string(sent) + " read, " +
                   std::to_string(stored) + " stored");
      }
      // Ids continue above every id SQLite gave out, deleted rows' included.
      int64_t highest = source.highestId(table.table, table.idColumn);
      if (highest > 0) {
        targetNumber(target, std::string("SELECT setval(pg_get_serial_sequence('") + table.table +
                                 "', '" + table.idColumn + "'), " + std::to_string(highest) + ")");
      }
      log::write("[INFO] Copied", counts[i], table.table);
    }
    // The copied notes wait in notes_search_pending (its trigger saw them come): their words
    // are written in the same transaction, so the server starts with every note's words.
    int64_t written = 0;
    if (Status words = postgres::writePendingWords(target, &written); !words.ok()) {
      copyFailed(words.message());
    }
    if (Status committed = target.execute("COMMIT"); !committed.ok()) {
      copyFailed(committed.message());
    }
    return Status::Ok();
  });
  log::write("[INFO] Copied database.db:", counts[0], "users,", counts[1], "notes,", counts[2],
             "sessions");
}

}  // namespace qm::storage
