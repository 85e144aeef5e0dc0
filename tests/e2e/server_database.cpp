/*
 * Lets a test inspect and alter the database behind a running server on either engine. The
 * constructor opens one connection, and script and query then take the PostgreSQL path when
 * postgres_ is set, the SQLite path otherwise. Triggers, hidden tables and substitute views are
 * all built on script, and each has a counterpart that undoes it. The free functions at the end
 * pick the SQL or error text that fits the engine. Failures are recorded as gtest failures, not
 * thrown, so the calling test runs on.
 */
#include "server_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "postgres_support.h"

namespace qm::test {
namespace {

// `sql` with each `?` outside quotes written $1, $2, ... as PostgreSQL numbers parameters.
std::string numberedParameters(const std::string& sql) {
  // "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2". A doubled quote inside
  // a literal toggles twice and so stays quoted; double quotes and SQL comments are not
  // recognised.
  std::string numbered;
  bool quoted = false;
  int next = 1;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      numbered += "$" + std::to_string(next++);
    } else {
      numbered += c;
    }
  }
  return numbered;
}

// The result may be null or carry no message, as when the connection broke; the connection's own
// message then serves.
std::string postgresError(PGconn* connection, PGresult* result) {
  const char* message = result != nullptr ? PQresultErrorMessage(result) : "";
  return *message != '\0' ? message : PQerrorMessage(connection);
}

}  // namespace

ServerDatabase::ServerDatabase(const TestServer& server) {
  if (onPostgres()) {
    postgres_ = PQconnectdb(server.databaseUrl().c_str());
    // A failed connection still leaves a handle, so later calls stay on the PostgreSQL path and
    // report their own errors.
    if (PQstatus(postgres_) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot connect to " << server.databaseUrl() << ": "
                    << PQerrorMessage(postgres_);
    }
    PQsetNoticeProcessor(
        postgres_, [](void*, const char*) {}, nullptr);
    return;
  }
  const std::string path = (server.dir().path() / "database.db").string();
  // Without SQLITE_OPEN_CREATE a missing file is a failure, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &sqlite_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(sqlite_);
  }
  sqlite3_busy_timeout(sqlite_, 5000);
}

ServerDatabase::~ServerDatabase() {
  if (postgres_ != nullptr) PQfinish(postgres_);
  if (sqlite_ != nullptr) sqlite3_close(sqlite_);
}

void ServerDatabase::script(const std::string& sql) const {
  if (postgres_ != nullptr) {
    // Statements sent in one PQexec form a single transaction unless the script has its own BEGIN
    // or COMMIT, whereas sqlite3_exec commits them one by one.
    PGresult* result = PQexec(postgres_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << postgresError(postgres_, result);
    }
    PQclear(result);
    return;
  }
  char* error = nullptr;
  if (sqlite3_exec(sqlite_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error != nullptr ? error : sqlite3_errmsg(sqlite_));
  }
  sqlite3_free(error);
}

std::vector<ServerDatabase::Row> ServerDatabase::query(const std::string& sql,
                                                       const std::vector<Param>& params) const {
  std::vector<Row> rows;
  if (postgres_ != nullptr) {
    // Owns the characters that `values` points to; it has its full size from the start because
    // growth could move them.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto* number = std::get_if<int64_t>(&params[i])) {
        texts[i] = std::to_string(*number);
      } else {
        texts[i] = std::get<std::string>(params[i]);
      }
      values[i] = texts[i].c_str();
      // libpq reads the length only for binary parameters. "42" goes as text, while the three
      // bytes of "a\b" go in binary with length 3.
      lengths[i] = static_cast<int>(texts[i].size());
      // Text in text form, so the server may read it as any type; only bytes that form could
      // not carry (NUL) or would read as escapes (backslash) go in binary, for text and bytea.
      formats[i] = texts[i].find_first_of(std::string("\0\\", 2)) != std::string::npos ? 1 : 0;
    }
    // Null types let the server infer each parameter's type from its context; the final 0 asks for
    // text results, the form rowsOf expects.
    PGresult* result =
        PQexecParams(postgres_, numberedParameters(sql).c_str(), static_cast<int>(params.size()),
                     nullptr, values.data(), lengths.data(), formats.data(), 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << postgresError(postgres_, result);
      PQclear(result);
      return rows;
    }
    rows = rowsOf(result);
    PQclear(result);
    return rows;
  }

  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(sqlite_);
    return rows;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* number = std::get_if<int64_t>(&params[i])) {
      sqlite3_bind_int64(statement, index, *number);
    } else {
      const std::string& text = std::get<std::string>(params[i]);
      // The length is passed so that NUL bytes are kept, and SQLITE_TRANSIENT makes SQLite take
      // its own copy.
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
  }
  int step = SQLITE_ROW;
  // Up to 100 retries, 10 ms apart, add about a second of waiting. The low byte is compared
  // because extended codes keep the basic one there: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff
  // is 5, SQLITE_BUSY.
  for (int attempt = 0;; ++attempt) {
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      Row values;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // Must come before sqlite3_column_bytes: it converts the value to text, and the byte count
        // is then that of the text. An integer 42 thus reads as "42", as on PostgreSQL.
        const unsigned char* text = sqlite3_column_text(statement, column);
        if (text == nullptr) {
          values.emplace_back(std::nullopt);
        } else {
          values.emplace_back(
              std::string(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(statement, column))));
        }
      }
      rows.push_back(std::move(values));
    }
    // The busy timeout does not cover every busy state of the write-ahead log (the server
    // checkpointing, say): a statement that met one starts again.
    if ((step & 0xff) != SQLITE_BUSY || attempt == 100) break;
    // The restarted statement returns its rows from the beginning, so those already collected
    // would appear twice. sqlite3_reset keeps the bound parameters.
    rows.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sqlite3_reset(statement);
  }
  if (step != SQLITE_DONE) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(sqlite_) << " (" << step << ")";
  }
  sqlite3_finalize(statement);
  return rows;
}

// `statement` comes without its final semicolon, which is added here. On PostgreSQL it stands
// between $$ marks, so its single quotes need no doubling, but it must not contain $$ itself. The
// function is named after the trigger plus "_run", which dropTrigger relies on.
void ServerDatabase::createTrigger(const std::string& name, const std::string& timing,
                                   const std::string& table, const std::string& statement,
                                   const std::string& condition) const {
  if (postgres_ != nullptr) {
    // The function answers NEW, or OLD for a deletion, so the write goes on unless the
    // statement raised an error.
    script("CREATE FUNCTION " + name + "_run() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
           statement + "; RETURN COALESCE(NEW, OLD); END $$; CREATE TRIGGER " + name + " " +
           timing + " ON " + table + " FOR EACH ROW " +
           (condition.empty() ? "" : "WHEN (" + condition + ") ") + "EXECUTE FUNCTION " + name +
           "_run()");
    return;
  }
  script("CREATE TRIGGER " + name + " " + timing + " ON " + table + " " +
         (condition.empty() ? "" : "WHEN " + condition + " ") + "BEGIN " + statement + "; END;");
}

// `message` is pasted into a quoted literal, so it must hold no single quote, and no % on
// PostgreSQL, where RAISE reads that as a placeholder.
void ServerDatabase::refuseWrites(const std::string& name, const std::string& timing,
                                  const std::string& table, const std::string& message,
                                  const std::string& condition) const {
  createTrigger(
      name, timing, table,
      forEngine("SELECT RAISE(ABORT, '" + message + "')", "RAISE EXCEPTION '" + message + "'"),
      condition);
}

void ServerDatabase::dropTrigger(const std::string& name, const std::string& table) const {
  if (postgres_ != nullptr) {
    // The trigger depends on its function, so it has to go first.
    script("DROP TRIGGER " + name + " ON " + table + "; DROP FUNCTION " + name + "_run()");
    return;
  }
  script("DROP TRIGGER " + name);
}

// The rows survive under the new name, while statements that use the old one fail as for a missing
// table.
void ServerDatabase::hideTable(const std::string& table) const {
  script("ALTER TABLE " + table + " RENAME TO " + table + "_hidden");
}

void ServerDatabase::restoreTable(const std::string& table) const {
  script("ALTER TABLE " + table + "_hidden RENAME TO " + table);
}

// The table is renamed before the view exists, so a `select` that wants its rows must read from
// the name with "_hidden".
void ServerDatabase::replaceWithView(const std::string& table, const std::string& select) const {
  hideTable(table);
  // PostgreSQL writes through a view of one table; one with an OFFSET it refuses to write.
  script("CREATE VIEW " + table + " AS " + select + forEngine("", " OFFSET 0"));
}

void ServerDatabase::restoreFromView(const std::string& table) const {
  // The view occupies the table's name until it is dropped.
  script("DROP VIEW " + table);
  restoreTable(table);
}

std::string forEngine(const std::string& sqlite, const std::string& postgres) {
  return onPostgres() ? postgres : sqlite;
}

std::string storedLengthSql(const std::string& column) {
  return forEngine("LENGTH(" + column + ")", "stored_length(" + column + ")");
}

// The column minus itself is 0, and 0 - 9223372036854775807 - 1 is -9223372036854775808, whose
// absolute value is one above the 64-bit maximum. A NULL column gives NULL and no error.
std::string failingExpression(const std::string& anyIntegerColumn,
                              const std::string& postgresType) {
  // The one integer whose absolute value does not fit: "integer overflow" on SQLite, "bigint
  // out of range" on PostgreSQL.
  const std::string overflow =
      "abs(" + anyIntegerColumn + " - " + anyIntegerColumn + " - 9223372036854775807 - 1)";
  if (!onPostgres() || postgresType == "bigint") return overflow;
  // The cast only gives the expression the type its place requires; abs fails before any
  // conversion happens.
  return "(" + overflow + ")::text::" + postgresType;
}

// SQLite answers for the single value, PostgreSQL with the type of the expression.
std::string storedTypeSql(const std::string& column) {
  return forEngine("typeof(" + column + ")", "pg_typeof(" + column + ")::text");
}

std::string storedTextType() { return forEngine("text", "bytea"); }

std::string missingTableError(const std::string& table) {
  return forEngine("no such table: " + table, "relation \"" + table + "\" does not exist");
}

std::string failedExpressionError() { return forEngine("integer overflow", "bigint out of range"); }

}  // namespace qm::test
