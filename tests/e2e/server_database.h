// The database behind a running test server, reached on a connection of the test's own
// (never through the code under test): to read what the server stored, to arrange rows, and
// to break tables on purpose. The same calls work on either engine the suite runs against
// (see testEngine() in harness.h); where the two SQL dialects differ, the helpers below give
// each engine its own spelling, so a test states its intent once.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness.h"

namespace qm::test {

class ServerDatabase {
 public:
  using Param = std::variant<int64_t, std::string>;
  using Row = std::vector<std::optional<std::string>>;  // nullopt: NULL

  explicit ServerDatabase(const TestServer& server);
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // Runs one or more statements without parameters; a failure fails the test.
  void script(const std::string& sql) const;
  // Runs one statement whose parameters are written `?`, bound in order. Each column comes
  // back as text: integers in decimal, texts and bytea as their bytes. A failure fails the
  // test and gives no rows.
  std::vector<Row> query(const std::string& sql, const std::vector<Param>& params = {}) const;

  // A trigger `name` on `table`, run `timing` ("BEFORE INSERT", "AFTER UPDATE"...) for each
  // row where `condition` (over NEW or OLD; empty: every row) holds, that runs `statement`.
  void createTrigger(const std::string& name, const std::string& timing, const std::string& table,
                     const std::string& statement, const std::string& condition = "") const;
  // A trigger that refuses the writes it is run for with the error text `message`.
  void refuseWrites(const std::string& name, const std::string& timing, const std::string& table,
                    const std::string& message, const std::string& condition = "") const;
  void dropTrigger(const std::string& name, const std::string& table) const;

  // Moves a table out of the way (statements naming it then fail) and back.
  void hideTable(const std::string& table) const;
  void restoreTable(const std::string& table) const;
  // Puts a read-only view in the table's place: SELECTs keep working (through `select`,
  // which reads FROM <table>_hidden), every write to the name fails.
  void replaceWithView(const std::string& table, const std::string& select) const;
  void restoreFromView(const std::string& table) const;

 private:
  sqlite3* sqlite_ = nullptr;
  PGconn* postgres_ = nullptr;
};

// The text of the engine the suite runs against: `sqlite` on SQLite, `postgres` on PostgreSQL.
std::string forEngine(const std::string& sqlite, const std::string& postgres);

// The characters of a stored note text before its first NUL, as the server counts storage.
std::string storedLengthSql(const std::string& column);

// An SQL expression of the type `postgresType` that fails when it is evaluated (and only
// then, so it can fail one chosen row), computed from an integer column.
std::string failingExpression(const std::string& anyIntegerColumn,
                              const std::string& postgresType = "bigint");

// The type of a stored note value, as SQL (storedTypeSql), and what it reads for a text:
// on SQLite the value's own type, "text"; on PostgreSQL the column's, "bytea", whose bytes are
// the text's.
std::string storedTypeSql(const std::string& column);
std::string storedTextType();

// Parts of the error texts the engine gives: for a table that does not exist; for a value
// that an expression of failingExpression() could not compute; for text that is not JSON.
std::string missingTableError(const std::string& table);
std::string failedExpressionError();

}  // namespace qm::test
