// PostgreSQL for tests: the cluster that the ctest fixture `postgres_cluster` starts for the
// whole run (tests/postgres/cluster.sh), a fresh empty database on it for each test, and a
// cluster of a test's own for tests that restart the server. Statements here run on
// connections of the test's own, never through the code under test.
#pragma once

#include <libpq-fe.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// One row of a query's result: each column as its text (bytea as its exact bytes), nullopt
// for NULL.
using PgRow = std::vector<std::optional<std::string>>;

// The base URL of the run's cluster. Throws (failing the test with the reason) when the
// fixture did not run: the test is never skipped.
std::string clusterUrl();

// `url` with its database name replaced.
std::string withDatabase(const std::string& url, const std::string& database);

// Runs SQL on `url`; throws with the server's error when it fails.
void pgExec(const std::string& url, const std::string& sql);
// Runs a query on `url` and returns its rows (bytea columns decoded to their bytes).
std::vector<PgRow> pgRows(const std::string& url, const std::string& sql);
// The rows of a query's result, bytea columns as their bytes, NULL as nullopt.
std::vector<PgRow> rowsOf(PGresult* result);

// A new empty database on the run's cluster (a unique name), dropped on destruction.
class FreshDatabase {
 public:
  FreshDatabase();
  explicit FreshDatabase(const std::string& baseUrl);
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  void exec(const std::string& sql) const { pgExec(url_, sql); }
  std::vector<PgRow> rows(const std::string& sql) const { return pgRows(url_, sql); }
  // Runs the repository's schema-postgres.sql on it.
  void createTables() const;

 private:
  std::string baseUrl_;
  std::string name_;
  std::string url_;
};

// A cluster of the test's own in a temp directory, stopped and removed on destruction.
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const std::string& url() const { return url_; }
  // pg_ctl restart (fast): every open connection is ended.
  void restart() const;
  // The server stops (fast: open connections are ended) and, with up(), starts again on the
  // same port with the same data.
  void down() const;
  void up() const;

 private:
  void run(const char* action) const;  // one action of the cluster script; throws on failure
  std::filesystem::path state_;
  std::string url_;
};

// The repository's schema-postgres.sql.
std::string postgresSchemaPath();

}  // namespace qm::test
