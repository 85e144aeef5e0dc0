/*
 * Gives tests their own line to PostgreSQL over libpq: it finds the shared cluster through a URL
 * file, runs SQL, and creates and drops databases or whole clusters. Each pgExec or pgRows call
 * opens a connection, sends one PQexec and closes it again, so no session state carries over
 * between calls. FreshDatabase builds on these calls, while PrivateCluster shells out to the
 * cluster script and reads the URL from its state directory. Failures surface as
 * std::runtime_error, except in the destructors, which swallow them.
 */
#include "postgres_support.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qm::test {
namespace {

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A connection of the test's own; throws when it cannot be made.
class TestConnection {
 public:
  // The destructor does not run when a constructor throws, so the failure path calls PQfinish
  // itself, after copying the message that the connection owns.
  explicit TestConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string error = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("cannot connect to " + url + ": " + error);
    }
    // Without this, libpq prints server notices to stderr.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~TestConnection() { PQfinish(conn_); }
  PGconn* get() const { return conn_; }

 private:
  PGconn* conn_;
};

int runScript(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

std::string clusterUrl() {
  const std::filesystem::path file = QUILLMERE_POSTGRES_URL_FILE;
  if (!std::filesystem::exists(file)) {
    throw std::runtime_error(
        "the test PostgreSQL cluster is not running: " + file.string() +
        " is missing. Run the tests through ctest, whose fixture postgres_cluster starts it "
        "(tests/postgres/cluster.sh; PostgreSQL 15 comes from scripts/install-test-deps.sh)");
  }
  return trimmed(readWhole(file));
}

std::string withDatabase(const std::string& url, const std::string& database) {
  const size_t slash = url.rfind('/');
  return url.substr(0, slash + 1) + database;
}

// PQexec accepts several statements separated by semicolons and runs them as one transaction
// unless they contain transaction commands. CREATE DATABASE and DROP DATABASE must therefore be
// sent alone.
void pgExec(const std::string& url, const std::string& sql) {
  TestConnection connection(url);
  PGresult* result = PQexec(connection.get(), sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  // Copied first, because PQclear frees the message.
  std::string error = PQresultErrorMessage(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql.substr(0, 200) + ": " + error);
  }
}

// The result stays the caller's to clear; the rows hold copies.
std::vector<PgRow> rowsOf(PGresult* result) {
  constexpr Oid kByteaOid = 17;
  std::vector<PgRow> rows;
  for (int row = 0; row < PQntuples(result); ++row) {
    PgRow values;
    for (int column = 0; column < PQnfields(result); ++column) {
      // PQgetvalue returns an empty string for NULL, so only this test tells the two apart.
      if (PQgetisnull(result, row, column)) {
        values.emplace_back(std::nullopt);
        continue;
      }
      const char* value = PQgetvalue(result, row, column);
      if (PQftype(result, column) == kByteaOid) {
        size_t size = 0;
        // The decoded buffer is libpq's allocation, released with PQfreemem. Passing the size
        // keeps zero bytes: the text \x6100 becomes two bytes.
        unsigned char* bytes =
            PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &size);
        values.emplace_back(std::string(reinterpret_cast<const char*>(bytes), size));
        PQfreemem(bytes);
      } else {
        values.emplace_back(std::string(value, PQgetlength(result, row, column)));
      }
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

std::vector<PgRow> pgRows(const std::string& url, const std::string& sql) {
  TestConnection connection(url);
  PGresult* result = PQexec(connection.get(), sql.c_str());
  // Stricter than pgExec: a statement that returns no result set, such as a plain UPDATE, throws
  // here.
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    std::string error = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error(sql.substr(0, 200) + ": " + error);
  }
  std::vector<PgRow> rows = rowsOf(result);
  PQclear(result);
  return rows;
}

FreshDatabase::FreshDatabase() : FreshDatabase(clusterUrl()) {}

FreshDatabase::FreshDatabase(const std::string& baseUrl) : baseUrl_(baseUrl) {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The process id separates parallel test processes and the counter separates databases within
  // one. The name holds only lowercase letters, digits and underscores, so the SQL needs no
  // quoting.
  name_ = "qm_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 1000000);
  pgExec(baseUrl_, "CREATE DATABASE " + name_);
  url_ = withDatabase(baseUrl_, name_);
}

FreshDatabase::~FreshDatabase() {
  try {
    // Sent through the base URL, since a session cannot drop the database it is connected to.
    // FORCE ends sessions still open on it, which would otherwise block the drop.
    pgExec(baseUrl_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
    // A cluster that went away takes its databases with it.
  }
}

void FreshDatabase::createTables() const { exec(readWhole(postgresSchemaPath())); }

std::string postgresSchemaPath() { return QUILLMERE_POSTGRES_SCHEMA; }

PrivateCluster::PrivateCluster() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/quillmere-own-cluster-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  state_ = pattern;
  const std::string command = std::string("bash ") + QUILLMERE_POSTGRES_CLUSTER_SCRIPT + " start " +
                              state_.string() + " >/dev/null";
  if (runScript(command) != 0) throw std::runtime_error("cannot start a cluster: " + command);
  url_ = trimmed(readWhole(state_ / "url"));
}

PrivateCluster::~PrivateCluster() {
  runScript(std::string("bash ") + QUILLMERE_POSTGRES_CLUSTER_SCRIPT + " stop " + state_.string());
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

void PrivateCluster::run(const char* action) const {
  const std::string command = std::string("bash ") + QUILLMERE_POSTGRES_CLUSTER_SCRIPT + " " +
                              action + " " + state_.string();
  if (runScript(command) != 0)
    throw std::runtime_error(std::string("cannot ") + action + ": " + command);
}

void PrivateCluster::restart() const { run("restart"); }
void PrivateCluster::down() const { run("down"); }
void PrivateCluster::up() const { run("up"); }

}  // namespace qm::test
