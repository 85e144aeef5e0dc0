// The PostgreSQL engine stores an imported number as the text SQLite makes of it in a TEXT
// column. Checked against SQLite itself: its CAST(x AS TEXT), and the value a TEXT column
// holds after the number was bound to it, for a table of values and many random ones.
#include "storage/postgres/sqlite_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::storage::postgres {
namespace {

// An in-memory SQLite database with one TEXT column, as a note's columns are.
class SqliteRendering {
 public:
  SqliteRendering() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "CREATE TABLE t (x TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~SqliteRendering() { sqlite3_close(db_); }

  // The text of `sql` with the one parameter bound by `bind`; nullopt for NULL.
  template <typename Bind>
  std::optional<std::string> text(const char* sql, Bind bind) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK);
    bind(statement);
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
      EXPECT_EQ(sqlite3_column_type(statement, 0), SQLITE_TEXT);
      value.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return value;
  }

  // CAST(? AS TEXT) and the stored column value, both of which must agree.
  template <typename Bind>
  std::optional<std::string> rendered(Bind bind) {
    std::optional<std::string> cast = text("SELECT CAST(? AS TEXT)", bind);
    sqlite3_exec(db_, "DELETE FROM t", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?)", -1, &insert, nullptr), SQLITE_OK);
    bind(insert);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    std::optional<std::string> stored = text("SELECT x FROM t", [](sqlite3_stmt*) {});
    EXPECT_EQ(cast, stored);
    return stored;
  }
  std::optional<std::string> real(double value) {
    return rendered([value](sqlite3_stmt* s) { sqlite3_bind_double(s, 1, value); });
  }
  std::optional<std::string> integer(int64_t value) {
    return rendered([value](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, value); });
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(SqliteRealText, TableOfValuesAsSqliteRendersThem) {
  struct Case {
    double value;
    const char* text;  // what the import stores (and SQLite must agree)
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {1700000000.0, "1700000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {999999999999999.9, "1.0e+15"},
      {1e15, "1.0e+15"},
      {1e16, "1.0e+16"},
      {123456789012345678.0, "1.23456789012346e+17"},
      {1e300, "1.0e+300"},
      {2.5e-7, "2.5e-07"},
      {3.0e-5, "3.0e-05"},
      {std::numeric_limits<double>::max(), "1.79769313486232e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
      {9223372036854775808.0, "9.22337203685478e+18"},
      {std::numeric_limits<double>::infinity(), "Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  SqliteRendering sqlite;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sqliteRealText(c.value), std::optional<std::string>(c.text));
    EXPECT_EQ(sqlite.real(c.value), std::optional<std::string>(c.text));
  }
  // NaN binds as NULL, and is stored as NULL.
  EXPECT_EQ(sqliteRealText(std::nan("")), std::nullopt);
  EXPECT_EQ(sqlite.real(std::nan("")), std::nullopt);
}

TEST(SqliteRealText, RandomValuesAsSqliteRendersThem) {
  SqliteRendering sqlite;
  std::mt19937_64 random(20261220);
  std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
  std::uniform_int_distribution<int> digits(0, 15);
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern (every exponent), ordinary magnitudes, and short decimals.
    double value = std::bit_cast<double>(random());
    if (i % 3 == 1) value = ordinary(random);
    if (i % 3 == 2) value = std::round(ordinary(random) * std::pow(10, digits(random))) / 1000;
    if (std::isnan(value)) continue;
    ASSERT_EQ(sqliteRealText(value), sqlite.real(value)) << std::hexfloat << value;
  }
}

TEST(SqliteIntegerText, IntegersAsSqliteRendersThem) {
  SqliteRendering sqlite;
  for (int64_t value : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1700000000},
                        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(std::optional<std::string>(sqliteIntegerText(value)), sqlite.integer(value));
  }
}

}  // namespace
}  // namespace qm::storage::postgres
