// The bare SQLite work behind two note routes, as anchors for the server's figures.
//
//   bench_sqlite insert DB SCHEMA_FILE THREADS SECONDS
//       Makes DB anew from SCHEMA_FILE, then THREADS threads, each on its own connection
//       opened as the server opens its own (WAL, synchronous FULL, busy timeout 5000 ms),
//       insert notes one autocommit statement at a time until SECONDS pass. Prints
//       "inserts_per_s R inserts N errors E".
//   bench_sqlite export DB USERNAME REPEATS
//       Runs the export query for the account USERNAME REPEATS times, stepping through every
//       row and reading every column as the server does. Prints "rows N min_s S median_s S".
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_sqlite: %s\n", message.c_str());
  std::exit(2);
}

// strtol leaves end at the first character it did not use, so an empty argument fails because end
// == text, "12x" fails because end stops at 'x', and "0" fails the range test. Callers can rely on
// a value of at least 1.
long toNumber(const char* text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1)
    die(std::string(what) + " must be a positive number");
  return value;
}

// Gives back an open handle that the caller must close; a failure ends the process instead of
// returning. sqlite3_open_v2 can set db even when it fails, and the error text is then read from
// that handle.
sqlite3* openLikeTheServer(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    die("open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
  }
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   &error) != SQLITE_OK) {
    die(std::string("pragmas: ") + (error ? error : "?"));
  }
  return db;
}

int commandInsert(char** argv) {
  const std::string path = argv[2];
  const long threads = toNumber(argv[4], "THREADS");
  const long seconds = toNumber(argv[5], "SECONDS");
  std::ifstream schemaFile(argv[3]);
  if (!schemaFile) die("cannot read the schema file");
  std::ostringstream schema;
  schema << schemaFile.rdbuf();

  // The -wal and -shm files go together with the database, because a WAL left over from an earlier
  // run must not be found beside the new file. The result of remove is ignored, as the files may
  // not exist.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  {
    // This connection creates the file and its tables and is closed before the workers start. They
    // open without SQLITE_OPEN_CREATE, so they depend on this step.
    sqlite3* db = openLikeTheServer(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    char* error = nullptr;
    if (sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      die(std::string("schema: ") + (error ? error : "?"));
    }
    sqlite3_close(db);
  }

  std::atomic<long> inserts{0};
  std::atomic<long> errors{0};
  std::mutex firstErrorMutex;
  std::string firstError;
  // The clock starts before the threads do, so opening connections and preparing statements count
  // towards the elapsed time.
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because the threads are joined before these locals go away.
    workers.emplace_back([&, t] {
      sqlite3* db = openLikeTheServer(path, SQLITE_OPEN_READWRITE);
      sqlite3_stmt* insert = nullptr;
      const char* sql =
          "INSERT INTO notes (title, content, creator, created, edited) VALUES (?, ?, ?, ?, ?)";
      if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
      long mine = 0;
      long failed = 0;
      // The deadline is tested between statements only, so an insert waiting for the write lock
      // can carry a thread past it.
      while (Clock::now() < deadline) {
        const std::string now = std::to_string(std::time(nullptr));
        sqlite3_bind_text(insert, 1, "t", 1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "", 0, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, t + 1);
        // Bindings survive sqlite3_reset, while now is destroyed at the end of each pass, so
        // SQLite is told to take its own copy. The literals above live as long as the program and
        // need none.
        sqlite3_bind_text(insert, 4, now.c_str(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, now.c_str(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
        // An INSERT yields no rows, so SQLITE_DONE is its success. With no open transaction the
        // step includes the commit.
        if (sqlite3_step(insert) == SQLITE_DONE) {
          ++mine;
        } else {
          // Only a thread's first failure takes the lock, and only the first thread to get there
          // stores its text. The message is read before sqlite3_reset, while it still describes
          // this step.
          if (failed++ == 0) {
            std::lock_guard lock(firstErrorMutex);
            if (firstError.empty()) {
              firstError = std::string(sqlite3_errmsg(db)) + " (extended code " +
                           std::to_string(sqlite3_extended_errcode(db)) + ")";
            }
          }
        }
        // Needed after success and failure alike: a statement that has been stepped must be reset
        // before new values can be bound.
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      sqlite3_close(db);
      // Each thread adds its totals once, at the end, so the shared counters cause no contention
      // during the measured loop.
      inserts += mine;
      errors += failed;
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Taken after the joins, so time spent past the deadline is divided in as well: 12,000 inserts
  // over 10.0 s print as 1200.0.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("inserts_per_s %.1f inserts %ld errors %ld\n", inserts / elapsed, inserts.load(),
              errors.load());
  if (!firstError.empty())
    std::fprintf(stderr, "bench_sqlite: first failed insert: %s\n", firstError.c_str());
  return errors == 0 ? 0 : 1;
}

int commandExport(char** argv) {
  const std::string path = argv[2];
  const std::string username = argv[3];
  const long repeats = toNumber(argv[4], "REPEATS");
  sqlite3* db = openLikeTheServer(path, SQLITE_OPEN_READONLY);

  sqlite3_stmt* find = nullptr;
  // Both sides are folded to lower case, so "Ann" finds "ann". The lookup runs before any timing
  // starts.
  if (sqlite3_prepare_v2(db, "SELECT id FROM users WHERE lower(username) = lower(?)", -1, &find,
                         nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  sqlite3_bind_text(find, 1, username.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(find) != SQLITE_ROW) die("no account " + username);
  const sqlite3_int64 userId = sqlite3_column_int64(find, 0);
  sqlite3_finalize(find);

  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, created, edited, title, content FROM notes WHERE creator = ? "
                         "ORDER BY edited DESC",
                         -1, &query, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  std::vector<double> seconds;
  long rows = 0;
  size_t checksum = 0;
  for (long round = 0; round < repeats; ++round) {
    // A round covers binding, stepping, reading and resetting; the statement was prepared once,
    // outside the timing.
    const auto start = Clock::now();
    sqlite3_bind_int64(query, 1, userId);
    // Restarted each round, so the printed count is that of one export, whereas checksum runs on
    // over all rounds.
    rows = 0;
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      checksum += static_cast<size_t>(sqlite3_column_int64(query, 0));
      for (int column = 1; column <= 4; ++column) {
        // The text is fetched before its byte count, so the count refers to the UTF-8 form just
        // produced. A NULL column gives a null pointer and adds 0; an empty text still has its
        // terminator to read.
        const unsigned char* text = sqlite3_column_text(query, column);
        checksum += static_cast<size_t>(sqlite3_column_bytes(query, column)) + (text ? text[0] : 0);
      }
      ++rows;
    }
    // The loop also ends on an error, which must not pass for a short but complete export.
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(query);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  // After sorting, the front is the minimum and index size/2 the median: index 2 of 5 rounds, and
  // for 4 rounds also index 2, the upper of the middle two. REPEATS is at least 1, so neither
  // access meets an empty vector.
  std::sort(seconds.begin(), seconds.end());
  // The checksum keeps the column reads from being optimised away.
  std::printf("rows %ld min_s %.6f median_s %.6f checksum %zu\n", rows, seconds.front(),
              seconds[seconds.size() / 2], checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // The exact argc is what lets the commands index argv unchecked: program, command and four
  // arguments make 6 here, and three arguments make 5 for export.
  if (command == "insert" && argc == 6) return commandInsert(argv);
  if (command == "export" && argc == 5) return commandExport(argv);
  die("usage: bench_sqlite insert DB SCHEMA_FILE THREADS SECONDS | export DB USERNAME REPEATS");
}
