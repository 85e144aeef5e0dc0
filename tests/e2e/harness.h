// End-to-end harness: a scratch working directory with its own config.ini and schema.sql,
// the real server binary started in it on a free 127.0.0.1 port, and a small HTTP client.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

namespace fs = std::filesystem;

// The storage engine the suite runs against. ctest runs the suite twice: on SQLite, and on
// PostgreSQL with the environment variable QUILLMERE_TEST_ENGINE set to "postgres", where
// every TestServer gets a fresh database of its own on the run's throwaway cluster.
enum class Engine { kSqlite, kPostgres };
Engine testEngine();
inline bool onPostgres() { return testEngine() == Engine::kPostgres; }

// Opens a test that is about SQLite alone (its file, its write-ahead log, its old files):
// the PostgreSQL run skips it, saying why.
#define QM_SQLITE_ONLY(why) \
  if (::qm::test::onPostgres()) GTEST_SKIP() << "about SQLite alone: " << (why)
// Opens a test that needs PostgreSQL (several servers on one database, the database server
// restarting): the SQLite run skips it, saying why.
#define QM_POSTGRES_ONLY(why) \
  if (!::qm::test::onPostgres()) GTEST_SKIP() << "about PostgreSQL alone: " << (why)

// A temp directory removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const { return fs::exists(path_ / name); }
  // Copies the repository's schema.sql into the directory.
  void copySchema() const;

 private:
  fs::path path_;
};

// A TCP port on 127.0.0.1 for a server of this test process alone: free now, outside the
// ports the kernel gives outgoing connections and those the PostgreSQL cluster and the
// benchmarks pick, and claimed on this machine for as long as this process runs, so that no
// other test process is handed it too.
int freePort();

// A config.ini for the given port (HOST 127.0.0.1, a fixed secret, the given quota).
std::string configText(int port, long long maxStorage = 1000000,
                       const std::string& secret = "test-secret-key");

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  std::string log;      // standard error
};

// Runs the binary to completion in `dir` with arguments, standard input text (closed after)
// and extra environment variables; kills it after `timeout`.
RunResult runBinary(const fs::path& dir, const std::vector<std::string>& args,
                    const std::optional<std::string>& stdinText = std::nullopt,
                    const std::map<std::string, std::string>& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct HttpResponse {
  int status = 0;                              // 0: no reply (connection closed or failed)
  std::map<std::string, std::string> headers;  // names lower-cased; first occurrence kept
  std::string body;                            // a chunked body decoded
  // All of the body arrived: as many bytes as Content-Length said, or every chunk up to the
  // last, empty one.
  bool complete = false;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends raw bytes on a new connection and reads until the peer closes or `timeout`.
std::string sendRaw(int port, const std::string& bytes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Parses one HTTP/1.x response from raw bytes (status 0 when there is none).
HttpResponse parseResponse(const std::string& raw);

// One request on a fresh connection ("Connection: close").
HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::string& body = "", const Headers& headers = {});

class FreshDatabase;

// A server process running in its own scratch directory. By default the directory gets
// config.ini, schema.sql and a database made by `init_db`: on SQLite database.db, on
// PostgreSQL a fresh database of the cluster (named in config.ini as DATABASE_URL). Starting
// waits until the process itself listens on its port. A server that ends before the test
// stops it fails the test, with its exit status and log.
class TestServer {
 public:
  struct Options {
    long long maxStorage = 1000000;
    std::string secret = "test-secret-key";
    bool initDatabase = true;  // false: no database.db, or a PostgreSQL database without tables
    std::map<std::string, std::string> env;
    // PostgreSQL: serve this database (another server's) instead of a fresh one; init_db is
    // not run. Several servers on one database.
    std::string databaseUrl;
    // Bytes the server may write into any one file (0: no limit); writes past it fail as on a
    // full disk. The database made by `init_db` is written without the limit.
    unsigned long long fileSizeLimit = 0;
    long stackLimitKiB = 0;  // the server's soft stack limit (ulimit -s); 0 keeps this one's
  };
  TestServer();
  explicit TestServer(Options options);
  ~TestServer();

  int port() const { return port_; }
  // The running process's id (-1 when it is not running).
  int pid() const { return pid_; }
  const ScratchDir& dir() const { return dir_; }
  // PostgreSQL: the URL of the database the server serves (empty on SQLite).
  const std::string& databaseUrl() const { return databaseUrl_; }
  // Everything the server wrote to standard error so far.
  std::string log() const;

  HttpResponse get(const std::string& target, const Headers& headers = {}) const;
  HttpResponse post(const std::string& target, const std::string& body,
                    const Headers& headers = {}) const;

  // Stops the process (SIGTERM, then SIGKILL after a grace period); returns its exit status.
  int stop();
  // Kills with SIGKILL and waits.
  void kill();
  // Starts the process again in the same directory (same port).
  void restart();

 private:
  void start();
  ScratchDir dir_;
  Options options_;
  std::unique_ptr<FreshDatabase> database_;  // PostgreSQL: the server's own database
  std::string databaseUrl_;
  int port_ = 0;
  int pid_ = -1;
};

// A server allowed on the first `cpus` CPUs this process may use, so with as many I/O threads
// (and a write rate to match): the calling thread's mask is narrowed while the process starts
// and put back after.
std::unique_ptr<TestServer> serverOnCpus(int cpus, TestServer::Options options = {});

// Small JSON helpers for assertions.
std::string jsonString(const std::string& text);  // text as a JSON string literal
// The JSON value of `text`; a test failure (and null) when it is not JSON.
boost::json::value parseJson(const std::string& text);

// The messages of a server's log, each without its "YYYY/MM/DD HH:MM:SS " prefix; a line
// without that prefix is a test failure.
std::vector<std::string> messagesOf(const std::string& log);

// Signs up an account (no version header) and returns its session token; fails the current
// test when the sign-up does not answer 200 with a key.
std::string signUp(const TestServer& server, const std::string& username,
                   const std::string& password = "pw");

}  // namespace qm::test
