// schema-postgres.sql against schema.sql: the same changes to notes give the same storage
// figures on both, counted as SQLite's LENGTH counts; ids are never given out again; the
// unique name index compares the stored lowered names byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "postgres_support.h"
#include "storage/postgres/pool.h"

namespace qm::test {
namespace {

using storage::postgres::Bytes;
using storage::postgres::Connection;
using storage::postgres::Pool;
using storage::postgres::Result;
using storage::postgres::Statement;

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// An in-memory SQLite database made by schema.sql.
class SqliteSide {
 public:
  SqliteSide() {
    sqlite3_open(":memory:", &db_);
    char* error = nullptr;
    if (sqlite3_exec(db_, fileText(QUILLMERE_SCHEMA).c_str(), nullptr, nullptr, &error) !=
        SQLITE_OK) {
      ADD_FAILURE() << "schema.sql: " << (error ? error : "?");
    }
    sqlite3_free(error);
  }
  ~SqliteSide() { sqlite3_close(db_); }

  // Runs `sql` with text parameters (nullopt: NULL); returns the first column of the first
  // row as an integer, or -1 when there is no row.
  int64_t run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i]) {
        sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i]->data(),
                          static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(statement, static_cast<int>(i + 1));
      }
    }
    int64_t value = -1;
    int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    EXPECT_TRUE(stepped == SQLITE_ROW || stepped == SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Texts whose character counts differ from their byte counts, hold NUL, or are not UTF-8
// (which only a copied old database can hold).
const std::vector<std::string> kTexts = {
    "",
    "ab",
    "h\xc3\xa9llo",
    std::string("a\0bc", 4),
    std::string("\0", 1),
    std::string("\xc3\xa9\0\xc3\xa9", 5),
    "\xf0\x9f\x98\x80 emoji",
    "\xe2\x82",           // a cut three-byte sequence
    "\x80\xc3\x80\x80z",  // stray continuation bytes
    "\xc3",               // a lead byte alone
    "\xff\xfe\xfd",       // never UTF-8
    std::string(5000, 'x') + "\xe4\xb8\xad",
};

TEST(PostgresSchema, StoredLengthIsSqliteLength) {
  FreshDatabase database;
  database.createTables();
  SqliteSide sqlite;
  Pool pool(database.url(), 1);
  const Statement length{"length", "SELECT stored_length($1::bytea)"};
  pool.runHere([&](Connection& connection) {
    for (const std::string& text : kTexts) {
      Result result;
      Status ran = connection.run(length, {Bytes{text}}, &result);
      ASSERT_TRUE(ran.ok()) << ran.message();
      int64_t counted = -1;
      ASSERT_TRUE(result.readInt(0, 0, &counted).ok());
      EXPECT_EQ(counted, sqlite.run("SELECT LENGTH(?)", {text})) << testing::PrintToString(text);
    }
  });
}

TEST(PostgresSchema, SpacesFollowTheSameChangesAsOnSqlite) {
  FreshDatabase database;
  database.createTables();
  SqliteSide sqlite;
  Pool pool(database.url(), 1);
  const Statement insert{"insert_note",
                         "INSERT INTO notes (creator, title, content) VALUES ($1, $2, $3) "
                         "RETURNING id"};
  const Statement edit{"edit_note", "UPDATE notes SET title = $2, content = $3 WHERE id = $1"};
  const Statement move{"move_note", "UPDATE notes SET creator = $2 WHERE id = $1"};
  const Statement remove{"remove_note", "DELETE FROM notes WHERE id = $1"};
  const Statement space{"space",
                        "SELECT COALESCE((SELECT used FROM spaces WHERE creator = $1), 0)"};

  auto bytesOrNull = [](const std::optional<std::string>& text) -> storage::postgres::Param {
    if (!text) return nullptr;
    return Bytes{*text};
  };
  pool.runHere([&](Connection& connection) {
    std::vector<int64_t> ids;
    // Notes of two accounts from every text, NULL title or content among them.
    for (size_t i = 0; i < kTexts.size(); ++i) {
      const int64_t creator = 1 + static_cast<int64_t>(i % 2);
      std::optional<std::string> title = kTexts[i];
      std::optional<std::string> content = kTexts[kTexts.size() - 1 - i];
      if (i == 3) title.reset();
      if (i == 4) content.reset();
      Result result;
      ASSERT_TRUE(
          connection.run(insert, {creator, bytesOrNull(title), bytesOrNull(content)}, &result)
              .ok());
      int64_t id = 0;
      ASSERT_TRUE(result.readInt(0, 0, &id).ok());
      ids.push_back(id);
      EXPECT_EQ(sqlite.run("INSERT INTO notes (creator, title, content) VALUES (?, ?, ?) "
                           "RETURNING id",
                           {std::to_string(creator), title, content}),
                id);
    }
    auto expectSameSpaces = [&](const char* step) {
      for (int64_t creator : {1, 2, 3}) {
        Result result;
        ASSERT_TRUE(connection.run(space, {creator}, &result).ok());
        int64_t used = -1;
        ASSERT_TRUE(result.readInt(0, 0, &used).ok());
        EXPECT_EQ(used,
                  sqlite.run("SELECT COALESCE((SELECT used FROM spaces WHERE creator = ?), 0)",
                             {std::to_string(creator)}))
            << step << ", account " << creator;
        // Equal to the sum that a lookup without the spaces table would make.
        EXPECT_EQ(used, sqlite.run("SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) "
                                   "FROM notes WHERE creator = ?",
                                   {std::to_string(creator)}))
            << step << ", account " << creator;
      }
    };
    expectSameSpaces("after the inserts");

    const std::string edited = std::string("\xc3\xa9\0tail", 6);
    ASSERT_TRUE(connection.run(edit, {ids[0], Bytes{edited}, nullptr}).ok());
    sqlite.run("UPDATE notes SET title = ?, content = ? WHERE id = ?",
               {edited, std::nullopt, std::to_string(ids[0])});
    ASSERT_TRUE(connection.run(move, {ids[1], int64_t{3}}).ok());
    sqlite.run("UPDATE notes SET creator = 3 WHERE id = ?", {std::to_string(ids[1])});
    ASSERT_TRUE(connection.run(remove, {ids[2]}).ok());
    sqlite.run("DELETE FROM notes WHERE id = ?", {std::to_string(ids[2])});
    expectSameSpaces("after an edit, a move and a removal");
  });
}

TEST(PostgresSchema, IdsAreNeverGivenOutAgain) {
  FreshDatabase database;
  database.createTables();
  database.exec("INSERT INTO notes (creator) VALUES (1), (1), (1)");
  database.exec("DELETE FROM notes WHERE id >= 2");
  auto rows = database.rows("INSERT INTO notes (creator) VALUES (1) RETURNING id");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "4");
}

TEST(PostgresSchema, UniqueLoweredNameIsComparedByBytes) {
  FreshDatabase database;
  database.createTables();
  // Each account gets its spaces row at its creation.
  database.exec(
      "INSERT INTO users (username, lowerusername, password, created) VALUES "
      "('Alice', 'alice', 'h', '1'), ('\xc3\x89mile', '\xc3\x89mile', 'h', '1'), "
      "('\xc3\xa9mile', '\xc3\xa9mile', 'h', '1')");
  EXPECT_EQ(database.rows("SELECT count(*) FROM spaces WHERE used = 0")[0][0], "3");
  EXPECT_THROW(database.exec("INSERT INTO users (username, lowerusername, password, created) "
                             "VALUES ('ALICE', 'alice', 'h', '2')"),
               std::runtime_error);
  EXPECT_EQ(database.rows("SELECT versiontwolegacypassword FROM users WHERE id = 1")[0][0], "nil");
}

TEST(PostgresSchema, RunsAgainOverItsOwnTables) {
  FreshDatabase database;
  database.createTables();
  database.exec("INSERT INTO notes (creator) VALUES (1)");
  database.createTables();
  EXPECT_EQ(database.rows("SELECT count(*) FROM notes")[0][0], "0");
  EXPECT_EQ(database.rows("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0], "9");
}

}  // namespace
}  // namespace qm::test
