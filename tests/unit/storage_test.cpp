// The connection pool: lazy opening, connection settings, error texts, open results while
// other statements run, transactions, scripts and concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/snapshot.h"
#include "temp_dir.h"

namespace qm::storage::sqlite {
namespace {

namespace fs = std::filesystem;

// The value starts at -1, so a query that fails before its callback runs returns a number that no
// count or id in these tests equals. A failure is recorded with EXPECT rather than ASSERT because
// ASSERT cannot be used in a function that returns a value.
int64_t scalar(Database& db, std::string_view sql, std::initializer_list<Param> params = {}) {
  int64_t value = -1;
  Status status = db.queryRow(sql, params, [&](const Rows& row) { return row.readInt(0, &value); });
  EXPECT_TRUE(status.ok()) << sql << ": " << status.message();
  return value;
}

// The counterpart of scalar for a text column. It takes no parameters and returns an empty string
// when the query fails before a row is read.
std::string text(Database& db, std::string_view sql) {
  std::string value;
  Status status = db.queryRow(sql, {}, [&](const Rows& row) { return row.readText(0, &value); });
  EXPECT_TRUE(status.ok()) << sql << ": " << status.message();
  return value;
}

// Gives each test a new directory and a database path inside it. No Database is made here, so a
// test decides itself when, and through how many handles, the file is opened.
class DatabaseTest : public ::testing::Test {
 protected:
  // Must stay above path_: members are initialised in the order of declaration, and path_ is
  // computed from dir_.
  test::TempDir dir_;
  std::string path_ = dir_.file("test.db");
};

// Constructing the handle only takes the path. The two existence checks on either side of the
// first exec pin down that opening is lazy.
TEST_F(DatabaseTest, FileIsOpenedAndCreatedOnlyByTheFirstStatement) {
  Database db(path_);
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)", {}).ok());
  EXPECT_TRUE(fs::exists(path_));
}

// SQLite can create a missing file but not a missing directory, so this path cannot be opened. The
// constructor has no way to report that, and the failure has to come back from exec and query
// alike.
TEST_F(DatabaseTest, FailedOpenIsReportedAndCreatesNothing) {
  const std::string unreachable = dir_.file("no-such-dir/test.db");
  Database db(unreachable);
  Status status = db.exec("CREATE TABLE t (x)", {});
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "unable to open database file");
  Rows rows;
  EXPECT_FALSE(db.query("SELECT 1", {}, &rows).ok());
  EXPECT_FALSE(fs::exists(dir_.file("no-such-dir")));
}

TEST_F(DatabaseTest, FileThatIsNotADatabaseFailsEveryStatement) {
  {
    // SQLite checks the header when it first reads the file and not in the open call itself, so
    // this failure takes another path than an unreachable file does and has a text of its own.
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    std::fputs("this is not a database file, but it is long enough to have a header\n", file);
    std::fclose(file);
  }
  Database db(path_);
  Status status = db.exec("CREATE TABLE t (x)", {});
  EXPECT_EQ(status.message(), "file is not a database");
}

TEST_F(DatabaseTest, ErrorsCarryTheDatabaseText) {
  Database db(path_);
  // The same missing table is tried through exec, query and queryRow, since each must pass on
  // SQLite's message unchanged.
  EXPECT_EQ(db.exec("DELETE FROM users WHERE id = ?", {int64_t{1}}).message(),
            "no such table: users");
  Rows rows;
  EXPECT_EQ(db.query("SELECT id FROM users", {}, &rows).message(), "no such table: users");
  // The row callback would return Ok, so a failure seen here can only come from the statement
  // itself.
  EXPECT_EQ(
      db.queryRow("SELECT id FROM users", {}, [](const Rows&) { return Status::Ok(); }).message(),
      "no such table: users");
  // A constraint fails while the statement runs, whereas a missing table fails when it is
  // prepared. Both routes must deliver the message.
  ASSERT_TRUE(db.exec("CREATE TABLE t (x UNIQUE)", {}).ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());
  EXPECT_EQ(db.exec("INSERT INTO t VALUES (1)", {}).message(), "UNIQUE constraint failed: t.x");
  EXPECT_FALSE(db.exec("SELECT 1; SELECT 2", {}).ok()) << "two statements are a script";
  // SQLite treats a parameter that was never bound as NULL and runs the statement anyway. Refusing
  // it therefore takes a check of the parameter count, which the next check tries from the other
  // side with one value too many.
  EXPECT_FALSE(db.exec("SELECT ?", {}).ok()) << "a missing parameter is not bound as NULL";
  EXPECT_FALSE(db.exec("SELECT ?", {int64_t{1}, int64_t{2}}).ok());
}

// Every connection, not only the first, gets the settings: hold results open so that each
// check runs on a connection of its own.
TEST_F(DatabaseTest, EveryConnectionHasTheSettings) {
  Database db(path_);
  // Three results held at once push the checks onto further connections: the first pass checks
  // beside one held result, the second beside two, the third beside three. The vector is declared
  // after db, so the results are destroyed before the Database they came from.
  std::vector<Rows> held(3);
  for (Rows& rows : held) {
    ASSERT_TRUE(db.query("SELECT 1", {}, &rows).ok());
    // Stops on the only row without stepping past it, so the result is still unfinished while the
    // settings are read.
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 2) << "FULL";
    // The timeout is in milliseconds: a connection that meets a lock keeps trying for up to five
    // seconds before it reports the database as busy.
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(text(db, "PRAGMA locking_mode"), "normal");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 0);
  }
}

// Walks a listing and, at each row, runs a lookup, a write and the whole listing again. The outer
// result must neither block these statements nor lose its place because of them.
TEST_F(DatabaseTest, StatementsRunWhileAResultIsOpen) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)", {}).ok());
  ASSERT_TRUE(db.exec("CREATE TABLE seen (id INTEGER, twin INTEGER)", {}).ok());
  for (std::string_view name : {"a", "b", "c"}) {
    ASSERT_TRUE(db.exec("INSERT INTO items (name) VALUES (?)", {name}).ok());
  }
  // The outer and the inner query share this exact text. If they also shared one prepared
  // statement, the inner run would reset the outer one, and the names collected would no longer be
  // c, b, a.
  const std::string_view listing = "SELECT id, name FROM items ORDER BY id DESC";
  Rows rows;
  ASSERT_TRUE(db.query(listing, {}, &rows).ok());
  std::vector<std::string> names;
  while (rows.next()) {
    int64_t id = 0;
    std::string name;
    ASSERT_TRUE(rows.readInt(0, &id).ok());
    ASSERT_TRUE(rows.readText(1, &name).ok());
    names.push_back(name);
    // A lookup by id, a write, and the very same listing run to its end, all while this
    // result is open.
    EXPECT_EQ(scalar(db, "SELECT id FROM items WHERE name = ?", {std::string_view(name)}), id);
    ASSERT_TRUE(db.exec("INSERT INTO seen VALUES (?, ?)", {id, id * 10}).ok());
    Rows again;
    ASSERT_TRUE(db.query(listing, {}, &again).ok());
    int count = 0;
    while (again.next()) ++count;
    EXPECT_TRUE(again.iterationStatus().ok());
    EXPECT_EQ(count, 3);
  }
  // next() returns false both at the end and on an error. Only iterationStatus tells the two
  // apart, so a loop over rows needs this check after it.
  EXPECT_TRUE(rows.iterationStatus().ok());
  EXPECT_TRUE(rows.close().ok());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));
  // The ids 3, 2 and 1 were written with twins 30, 20 and 10, which add up to 60. A lost or
  // repeated write would change the sum.
  EXPECT_EQ(scalar(db, "SELECT SUM(twin) FROM seen"), 60);
  EXPECT_FALSE(rows.next()) << "a closed result has no rows";
}

TEST_F(DatabaseTest, ExhaustedResultDoesNotStartOver) {
  Database db(path_);
  Rows rows;
  ASSERT_TRUE(db.query("SELECT 1", {}, &rows).ok());
  EXPECT_TRUE(rows.next());
  // Stepping a finished SQLite statement again runs it from the start, so Rows has to remember
  // that it reached the end. The second call below would otherwise return the row once more.
  EXPECT_FALSE(rows.next());
  EXPECT_FALSE(rows.next());
}

TEST_F(DatabaseTest, FailedSteppingIsReportedOnceAndClosingAddsNothing) {
  Database db(path_);
  Rows rows;
  // The overflow surfaces only while stepping to the second row, after the first was read.
  ASSERT_TRUE(
      db.query("SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775807 - 1)", {},
               &rows)
          .ok());
  // The first row is abs(1). The second asks for abs of the smallest 64-bit integer, whose
  // positive value does not fit in 64 bits.
  ASSERT_TRUE(rows.next());
  EXPECT_FALSE(rows.next());
  EXPECT_EQ(rows.iterationStatus().message(), "integer overflow");
  // The error has already been given by iterationStatus. Since close() does not repeat it, a
  // caller that checks both counts one failure.
  EXPECT_TRUE(rows.close().ok());
}

// A statement that fails before its first row fails the query, so a listing reports it as
// one whether the statement fails to prepare or, prepared and cached before, fails to run.
TEST_F(DatabaseTest, FailureBeforeTheFirstRowIsTheQuerys) {
  Database db(path_);
  Rows rows;
  // The statement prepares without trouble and fails only when it is run. For query() to return
  // this error it must take the first step before it hands out the result.
  Status status = db.query("SELECT abs(-9223372036854775807 - 1)", {}, &rows);
  EXPECT_EQ(status.message(), "integer overflow");
  EXPECT_FALSE(rows.next());
  // The connection went back to the pool with nothing left open: a write still commits.
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)", {}).ok());
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
}

// Runs each schema change against a statement that was used before and against one that is new to
// the connection. A statement already prepared is compiled again by SQLite when it is next
// stepped, so its error appears at another point, yet the caller must get the same message from
// query().
TEST_F(DatabaseTest, QueryOnATableChangedUnderneathFailsCachedOrNot) {
  struct Case {
    const char* change;
    const char* error;
  };
  const Case cases[] = {
      {"DROP TABLE items", "no such table: items"},
      {"ALTER TABLE items RENAME COLUMN name TO label", "no such column: name"},
  };
  const std::string_view listing = "SELECT id, name FROM items ORDER BY id DESC";
  for (const Case& c : cases) {
    for (bool cached : {true, false}) {
      SCOPED_TRACE(std::string(c.change) + (cached ? ", statement cached" : ", not cached"));
      // Each of the four combinations starts from no file. The handles of the previous pass are
      // gone by now, as they are local to the loop body.
      std::filesystem::remove(path_);
      {
        // A handle in a scope of its own, closed before db opens, so that db has not seen the
        // listing when the uncached case runs it.
        Database setup(path_);
        ASSERT_TRUE(setup.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)", {}).ok());
        ASSERT_TRUE(setup.exec("INSERT INTO items (name) VALUES ('a')", {}).ok());
      }
      Database db(path_);
      if (cached) {
        // Runs the listing once and closes it, so that the later query with the same text finds
        // the statement already prepared.
        Rows warm;
        ASSERT_TRUE(db.query(listing, {}, &warm).ok());
        ASSERT_TRUE(warm.next());
        ASSERT_TRUE(warm.close().ok());
      }
      Database other(path_);  // another connection, as another process would change it
      ASSERT_TRUE(other.exec(c.change, {}).ok());
      Rows rows;
      EXPECT_EQ(db.query(listing, {}, &rows).message(), c.error);
      EXPECT_FALSE(rows.next());
      // The error was returned by query(), so the result left behind is merely empty and does not
      // report it a second time.
      EXPECT_TRUE(rows.iterationStatus().ok()) << rows.iterationStatus().message();
    }
  }
}

// Closes the connections while the handle stays in use. The row written earlier must still be
// counted afterwards, through a connection opened anew.
TEST_F(DatabaseTest, IdleConnectionsCloseAndTheHandleReopensOnDemand) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)", {}).ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());
  // No result is open at this point, so all of the pool's connections are idle and the file loses
  // its last connection.
  EXPECT_TRUE(db.closeIdle().ok());
  // The last close checkpoints and removes the write-ahead log.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  int64_t count = 0;
  EXPECT_TRUE(db.queryRow("SELECT COUNT(*) FROM t", {}, [&](const Rows& row) {
                  return row.readInt(0, &count);
                }).ok());
  EXPECT_EQ(count, 1);
}

TEST_F(DatabaseTest, SnapshotSeesOneStateUntilItEnds) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)", {}).ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());
  // A generic lambda, because the count is taken both from a Snapshot and from a Database, through
  // the queryRow that each offers.
  auto count = [](auto& runner) {
    int64_t n = -1;
    EXPECT_TRUE(
        runner
            .queryRow("SELECT COUNT(*) FROM t", {}, [&](const Rows& r) { return r.readInt(0, &n); })
            .ok());
    return n;
  };
  {
    Snapshot snapshot(db);
    // This count comes before the insert on purpose: the snapshot has then read the table and has
    // its view fixed, however early or late it takes that view.
    EXPECT_EQ(count(snapshot), 1);
    // A write committed meanwhile (with the write-ahead log it does not wait for the reader)
    // stays out of the snapshot's view.
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)", {}).ok());
    EXPECT_EQ(count(snapshot), 1);
    // At the same moment the snapshot counts 1 and the pool counts 2, so the insert was really
    // committed and not merely waiting for the snapshot to end.
    EXPECT_EQ(count(db), 2);
  }
  // The first snapshot ended with its block. A new one starts from the current state and sees both
  // rows.
  Snapshot later(db);
  EXPECT_EQ(count(later), 2);
}

// Each snapshot below begins after a write of this process, so it cannot share the one before
// it and reads on a connection of its own: one more than the bound is refused, writes are not,
// and a read that ends makes room for the next.
TEST_F(DatabaseTest, ReadsBeyondTheirBoundFailUntilOneEnds) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)", {}).ok());
  auto read = [](Snapshot& snapshot) {
    int64_t n = -1;
    return snapshot.queryRow("SELECT COUNT(*) FROM t", {},
                             [&](const Rows& r) { return r.readInt(0, &n); });
  };
  const size_t bound = readConnectionBound();
  ASSERT_GE(bound, 64u);
  std::vector<std::unique_ptr<Snapshot>> open;
  for (size_t i = 0; i < bound; ++i) {
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());
    open.push_back(std::make_unique<Snapshot>(db));
    ASSERT_TRUE(read(*open.back()).ok()) << i;
  }
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());
  {
    Snapshot beyond(db);
    EXPECT_EQ(read(beyond).message(),
              "all " + std::to_string(bound) + " read connections of the database are in use");
  }
  open.back()->end();
  EXPECT_FALSE(read(*open.back()).ok()) << "an ended snapshot reads nothing";
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());
  Snapshot again(db);
  EXPECT_TRUE(read(again).ok());
}

// Another process may start the log's index over (truncate and rebuild the -shm file) only
// when no process holds a lock on it; this process's connections hold theirs for as long as
// they are open. Reading the index's header for the shared read transactions must leave them
// in place: a lock given up under open connections would let another process rebuild the
// index under their reads (and a mapping of it fault). `other` keeps one connection open
// and idle, so no read transaction holds a lock of its own when the other process looks.
TEST_F(DatabaseTest, ReadingTheLogIndexHeaderKeepsThisProcesssLocksOnIt) {
  Database other(path_);
  ASSERT_TRUE(other.exec("CREATE TABLE t (x)", {}).ok());
  {
    Database db(path_);
    Snapshot snapshot(db);
    int64_t n = -1;
    ASSERT_TRUE(
        snapshot
            .queryRow("SELECT COUNT(*) FROM t", {}, [&](const Rows& r) { return r.readInt(0, &n); })
            .ok());
    snapshot.end();
    ASSERT_TRUE(db.closeIdle().ok());
  }
  const std::string shm = path_ + "-shm";
  ASSERT_TRUE(fs::exists(shm));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after fork() in a threaded process.
    const int file = ::open(shm.c_str(), O_RDWR);
    if (file < 0) ::_exit(2);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;  // the whole file
    if (::fcntl(file, F_GETLK, &probe) != 0) ::_exit(3);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no process holds a lock on the -shm file";
}

// The Snapshot constructor returns no status, so a failure to open must be kept and returned by
// the statements run on the snapshot.
TEST_F(DatabaseTest, SnapshotOfAnUnopenableFileReportsOnEveryStatement) {
  Database db(dir_.file("missing-dir/test.db"));
  Snapshot snapshot(db);
  Status status = snapshot.queryRow("SELECT 1", {}, [](const Rows&) { return Status::Ok(); });
  EXPECT_EQ(status.message(), "unable to open database file");
}

// Writes that run together share one commit, but each keeps its own outcome: a failing one
// leaves nothing behind, whether it failed in a plain statement or inside a transaction.
TEST_F(DatabaseTest, BatchCommitsTogetherAndKeepsEachJobsOutcome) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x UNIQUE)", {}).ok());
  // The jobs call db as they would outside a batch, and runBatch makes those calls part of its own
  // transaction. It takes the jobs by address, so the function objects must live until it returns.
  std::function<Status()> first = [&] { return db.exec("INSERT INTO t VALUES (1)", {}); };
  // Two plain statements without a transaction around them. Run directly on the pool, the 2 would
  // stay after the second insert fails. In a batch the whole job is undone.
  std::function<Status()> halfDone = [&] {
    Status inserted = db.exec("INSERT INTO t VALUES (2)", {});
    if (!inserted.ok()) return inserted;
    return db.exec("INSERT INTO t VALUES (1)", {});  // violates UNIQUE: the 2 must go too
  };
  // No SQL statement fails here. The error status alone must undo the insert, as it does for a
  // transaction outside a batch.
  std::function<Status()> refusedTransaction = [&] {
    return db.transaction([](Connection& c) {
      Status inserted = c.exec("INSERT INTO t VALUES (3)", {});
      return inserted.ok() ? Status::Error("refused after the insert") : inserted;
    });
  };
  std::function<Status()> last = [&] {
    return db.transaction([](Connection& c) { return c.exec("INSERT INTO t VALUES (4)", {}); });
  };
  // Outcomes come back in the order of the jobs. Of the values tried, 1 and 4 stay, while 2 and 3
  // go with the jobs that inserted them.
  std::vector<Status> outcomes = db.runBatch({&first, &halfDone, &refusedTransaction, &last});
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].ok());
  EXPECT_NE(outcomes[1].message().find("UNIQUE"), std::string::npos) << outcomes[1].message();
  EXPECT_EQ(outcomes[2].message(), "refused after the insert");
  EXPECT_TRUE(outcomes[3].ok());
  std::vector<int64_t> stored;
  Rows rows;
  ASSERT_TRUE(db.query("SELECT x FROM t ORDER BY x", {}, &rows).ok());
  while (rows.next()) {
    int64_t x = 0;
    ASSERT_TRUE(rows.readInt(0, &x).ok());
    stored.push_back(x);
  }
  EXPECT_EQ(stored, (std::vector<int64_t>{1, 4}));
  // Outside the batch statements run on the pool again.
  EXPECT_TRUE(db.exec("INSERT INTO t VALUES (5)", {}).ok());
}

// Some failures end the whole write transaction, not only the failing job's savepoint: a full
// file, or a constraint with OR ROLLBACK. Each job's outcome must still tell whether its write
// is in the file: the jobs rolled back with the failing one run again, and the rest run in a
// transaction of their own.
TEST_F(DatabaseTest, BatchWhoseTransactionEndsMidwayTellsEachJobTheTruth) {
  // The kinds differ in what they take down: the small ones succeed, kUnique loses its own work
  // only, and kFillsTheFile and kRollsBack end the transaction that the other jobs share.
  enum class Kind { kSmall, kSmallInTransaction, kFillsTheFile, kRollsBack, kUnique };
  struct Case {
    const char* name;
    std::vector<Kind> jobs;
  };
  using K = Kind;
  // The failing job is placed first, in the middle, last and twice, since the jobs before it must
  // run again and those after it must still get their turn. In the first case the jobs with ids 1,
  // 2, 4 and 5 must be stored and 3 must not.
  const Case cases[] = {
      {"the file fills up in the middle",
       {K::kSmall, K::kSmallInTransaction, K::kFillsTheFile, K::kSmall, K::kSmall}},
      {"the file fills up at the first job", {K::kFillsTheFile, K::kSmall, K::kSmall}},
      {"the file fills up at the last job", {K::kSmall, K::kSmall, K::kFillsTheFile}},
      {"the file fills up twice",
       {K::kSmall, K::kFillsTheFile, K::kSmallInTransaction, K::kFillsTheFile, K::kSmall}},
      {"OR ROLLBACK", {K::kSmall, K::kUnique, K::kRollsBack, K::kSmallInTransaction, K::kSmall}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Database db(path_);
    ASSERT_TRUE(
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, payload TEXT, tag INTEGER UNIQUE)", {})
            .ok());
    ASSERT_TRUE(db.exec("INSERT INTO t (id, payload, tag) VALUES (0, 'kept', 0)", {}).ok());
    // The one pooled connection, which the batch leases too, may not grow the file: a small
    // row still fits the table's page, a large one needs pages of its own.
    const int64_t pages = scalar(db, "PRAGMA page_count");
    ASSERT_EQ(scalar(db, "PRAGMA max_page_count = " + std::to_string(pages)), pages);

    // At SQLite's default page size of 4096 bytes, this text needs about sixteen further pages,
    // and the limit set above allows none.
    const std::string large(64 * 1024, 'x');
    std::vector<std::function<Status()>> works;
    std::vector<int> runs(c.jobs.size(), 0);
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      // Ids start at 1 because 0 belongs to the row inserted before the batch. The small jobs use
      // the id as their tag too, which keeps the tags unique.
      const int64_t id = static_cast<int64_t>(i) + 1;
      // The index, id and kind are copied because they change with each pass of the loop, while
      // the jobs run only after it. The rest is captured by reference and outlives runBatch.
      works.push_back([&, i, id, kind = c.jobs[i]]() -> Status {
        ++runs[i];
        const std::string_view insert = "INSERT INTO t (id, payload, tag) VALUES (?, ?, ?)";
        switch (kind) {
          case K::kSmall:
            return db.exec(insert, {id, std::string_view("small"), id});
          case K::kSmallInTransaction:
            return db.transaction([&](Connection& connection) {
              return connection.exec(insert, {id, std::string_view("in transaction"), id});
            });
          case K::kFillsTheFile:
            return db.exec(insert, {id, std::string_view(large), id});
          case K::kUnique:  // fails its own savepoint only
            return db.exec(insert, {id, std::string_view("same tag"), int64_t{0}});
          case K::kRollsBack:
            // The literal tag 0 collides with the row kept from before. OR ROLLBACK makes SQLite
            // roll back the entire transaction, including the savepoints inside it and the work of
            // earlier jobs.
            return db.exec("INSERT OR ROLLBACK INTO t (id, payload, tag) VALUES (?, ?, 0)",
                           {id, std::string_view("same tag")});
        }
        // Each kind returns from the switch, so this is not reached for the values above. It gives
        // the lambda a result on the remaining path.
        return Status::Error("no such job");
      });
    }
    std::vector<std::function<Status()>*> jobs;
    // Addresses are taken only once works is complete. Taking them while it was still growing
    // could leave pointers to elements that had since been moved.
    for (auto& work : works) jobs.push_back(&work);
    std::vector<Status> outcomes = db.runBatch(jobs);
    ASSERT_EQ(outcomes.size(), jobs.size());

    Database reader(path_);  // a connection of its own sees only what was committed
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      SCOPED_TRACE("job " + std::to_string(i + 1));
      const bool stored =
          scalar(reader, "SELECT COUNT(*) FROM t WHERE id = ?", {static_cast<int64_t>(i) + 1}) == 1;
      // Compares the outcome with the file, whatever the outcome is. The check on the kind below
      // is needed as well, because a batch that stored nothing and failed every job would pass
      // this one.
      EXPECT_EQ(outcomes[i].ok(), stored) << outcomes[i].message();
      const Kind kind = c.jobs[i];
      const bool fails = kind == K::kFillsTheFile || kind == K::kRollsBack || kind == K::kUnique;
      EXPECT_EQ(outcomes[i].ok(), !fails) << outcomes[i].message();
      if (kind == K::kFillsTheFile) {
        EXPECT_EQ(outcomes[i].message(), "database or disk is full");
      }
      // Only a lower bound, as a job may be run again after its transaction was lost. The next
      // test checks exact numbers of runs.
      EXPECT_GE(runs[i], 1);
    }
    // The row committed before the batch must survive every rollback within it.
    EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t WHERE id = 0"), 1);
    EXPECT_EQ(text(reader, "PRAGMA integrity_check"), "ok");
    // The pool is usable afterwards: the batch left no transaction open.
    EXPECT_TRUE(db.exec("DELETE FROM t WHERE id = 0", {}).ok());
    // The reader is a separate handle, so it can see the row gone only if the delete was
    // committed.
    EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t WHERE id = 0"), 0);
  }
}

// A job that ran before the transaction ended ran again in the next one; the others once.
TEST_F(DatabaseTest, BatchRunsAgainOnlyTheJobsRolledBackWithTheTransaction) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x UNIQUE)", {}).ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (0)", {}).ok());
  int before = 0, ending = 0, after = 0;
  std::function<Status()> first = [&] {
    ++before;
    return db.exec("INSERT INTO t VALUES (1)", {});
  };
  std::function<Status()> rollsBack = [&] {
    ++ending;
    return db.exec("INSERT OR ROLLBACK INTO t VALUES (0)", {});
  };
  std::function<Status()> last = [&] {
    ++after;
    return db.exec("INSERT INTO t VALUES (2)", {});
  };
  // The first job inserts 1, then the second collides with 0 and its rollback removes that 1. The
  // first job runs again in a new transaction and the last follows it, which leaves 0, 1 and 2 in
  // the table.
  std::vector<Status> outcomes = db.runBatch({&first, &rollsBack, &last});
  EXPECT_TRUE(outcomes[0].ok()) << outcomes[0].message();
  EXPECT_EQ(outcomes[1].message(), "UNIQUE constraint failed: t.x");
  EXPECT_TRUE(outcomes[2].ok()) << outcomes[2].message();
  // A job can run more than once, so anything it does besides writing to the database, such as
  // this counter, may happen twice.
  EXPECT_EQ(before, 2);
  // The job that ended the transaction is not tried again: its first failure is its outcome.
  EXPECT_EQ(ending, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 3);
}

TEST_F(DatabaseTest, BatchThatCannotBeginFailsEveryJobAndRunsNone) {
  Database db(dir_.file("missing-dir/test.db"));
  bool ran = false;
  std::function<Status()> job = [&] {
    ran = true;
    return Status::Ok();
  };
  // The same job is passed twice, and each entry still gets an outcome of its own.
  std::vector<Status> outcomes = db.runBatch({&job, &job});
  ASSERT_EQ(outcomes.size(), 2u);
  for (const Status& outcome : outcomes) {
    EXPECT_EQ(outcome.message(), "unable to open database file");
  }
  EXPECT_FALSE(ran);
}

TEST_F(DatabaseTest, MovedResultKeepsItsPlace) {
  Database db(path_);
  Rows first;
  ASSERT_TRUE(db.query("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3", {}, &first).ok());
  ASSERT_TRUE(first.next());
  Rows moved(std::move(first));
  // Reads the moved-from object on purpose: Rows must be empty after a move and not go on stepping
  // the statement that it gave away.
  EXPECT_FALSE(first.next());
  int64_t value = 0;
  ASSERT_TRUE(moved.readInt(0, &value).ok());
  EXPECT_EQ(value, 1);
  Rows assigned;
  assigned = std::move(moved);
  // The position travels with both moves. The result stood on 1 when it was first moved, so the
  // next step gives 2.
  ASSERT_TRUE(assigned.next());
  ASSERT_TRUE(assigned.readInt(0, &value).ok());
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(assigned.close().ok());
}

TEST_F(DatabaseTest, ColumnReadersRefuseWhatIsNotTheirType) {
  Database db(path_);
  struct Case {
    std::string_view sql;
    bool intOk;
    int64_t intValue;
    bool textOk;
    std::string textValue;
  };
  // Whole numbers are accepted in any form, so 3.0 reads as 3 and '17' as 17, while 3.5 is
  // refused. SQLite's own conversion would turn '12abc' into 12 and NULL into 0 without complaint,
  // so the reader has to detect these cases itself.
  const Case cases[] = {
      {"SELECT 42", true, 42, true, "42"},
      {"SELECT -9223372036854775808", true, INT64_MIN, true, "-9223372036854775808"},
      {"SELECT '17'", true, 17, true, "17"},
      {"SELECT 3.0", true, 3, true, "3.0"},
      {"SELECT 3.5", false, 0, true, "3.5"},
      {"SELECT 'abc'", false, 0, true, "abc"},
      {"SELECT '12abc'", false, 0, true, "12abc"},
      {"SELECT ''", false, 0, true, ""},
      {"SELECT NULL", false, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Status status = db.queryRow(c.sql, {}, [&](const Rows& row) {
      // Starts from 99, and the text below from "stale", to show that a refused read still
      // overwrites its output: the number becomes 0 and the text empty.
      int64_t number = 99;
      Status readInt = row.readInt(0, &number);
      EXPECT_EQ(readInt.ok(), c.intOk) << readInt.message();
      EXPECT_EQ(number, c.intValue);
      std::string value = "stale";
      Status readText = row.readText(0, &value);
      EXPECT_EQ(readText.ok(), c.textOk) << readText.message();
      EXPECT_EQ(value, c.textValue);
      // The results of the readers are checked above. Returning Ok keeps an expected refusal from
      // becoming the status of the query.
      return Status::Ok();
    });
    EXPECT_TRUE(status.ok());
  }
}

TEST_F(DatabaseTest, ParametersAreBoundWithTheirTypes) {
  Database db(path_);
  // The column has no declared type, so SQLite stores each value with the type it was bound with
  // and typeof shows that type.
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)", {}).ok());
  // The length is given explicitly, as a string built from the literal alone would end at the NUL.
  const std::string withNul("a\0b", 3);
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (?), (?), (?), (?), (?)",
                      {nullptr, int64_t{7}, 2.5, std::string_view(), std::string_view(withNul)})
                  .ok());
  Rows rows;
  ASSERT_TRUE(
      db.query("SELECT typeof(v), length(CAST(v AS BLOB)) FROM t ORDER BY rowid", {}, &rows).ok());
  std::vector<std::string> types;
  std::vector<std::string> lengths;
  while (rows.next()) {
    std::string type, length;
    ASSERT_TRUE(rows.readText(0, &type).ok());
    // The length of NULL is NULL, which readText refuses. The marker keeps the two lists equally
    // long.
    if (!rows.readText(1, &length).ok()) length = "unreadable";
    types.push_back(type);
    lengths.push_back(length);
  }
  // The empty view is the empty text, not NULL; texts keep bytes past a NUL.
  EXPECT_EQ(types, (std::vector<std::string>{"null", "integer", "real", "text", "text"}));
  EXPECT_EQ(lengths, (std::vector<std::string>{"unreadable", "1", "3", "0", "3"}));
}

TEST_F(DatabaseTest, TextBoundToAnOpenResultMayGoAway) {
  Database db(path_);
  Rows rows;
  {
    std::string needle = "kept after the caller's string is gone";
    ASSERT_TRUE(db.query("SELECT ?", {std::string_view(needle)}, &rows).ok());
    // Overwrites the characters before the string is destroyed, so a result that still pointed at
    // the caller's buffer would return a row of x's.
    needle.assign(needle.size(), 'x');
  }
  ASSERT_TRUE(rows.next());
  std::string value;
  ASSERT_TRUE(rows.readText(0, &value).ok());
  EXPECT_EQ(value, "kept after the caller's string is gone");
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBackAsAWhole) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER UNIQUE)", {}).ok());
  struct Case {
    const char* name;
    std::function<Status(Connection&)> body;
    bool committed;
  };
  // The cases build on each other. The first leaves 1 and 2 in the table, the second inserts 3 and
  // then refuses, and the third inserts 4 and then fails on the 1 that the first committed.
  const Case cases[] = {
      {"body succeeds",
       [](Connection& c) {
         Status s = c.exec("INSERT INTO t VALUES (?)", {int64_t{1}});
         return s.ok() ? c.exec("INSERT INTO t VALUES (?)", {int64_t{2}}) : s;
       },
       true},
      {"body reports a failure",
       [](Connection& c) {
         Status s = c.exec("INSERT INTO t VALUES (?)", {int64_t{3}});
         return s.ok() ? Status::Error("refused") : s;
       },
       false},
      {"a statement of the body fails",
       [](Connection& c) {
         Status s = c.exec("INSERT INTO t VALUES (?)", {int64_t{4}});
         return s.ok() ? c.exec("INSERT INTO t VALUES (?)", {int64_t{1}}) : s;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = scalar(db, "SELECT COUNT(*) FROM t");
    Status status = db.transaction(c.body);
    EXPECT_EQ(status.ok(), c.committed) << status.message();
    // A body that succeeds adds exactly two rows. The other two bodies each get one insert through
    // before failing, so an unchanged count shows that it was undone.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), c.committed ? before + 2 : before);
  }
  EXPECT_EQ(db.transaction([](Connection&) { return Status::Error("refused"); }).message(),
            "refused");

  // A throwing body rolls back too, and leaves the write queue open for the next writer.
  EXPECT_THROW(db.transaction([](Connection& c) -> Status {
    EXPECT_TRUE(c.exec("INSERT INTO t VALUES (?)", {int64_t{5}}).ok());
    throw std::runtime_error("body threw");
  }),
               std::runtime_error);
  // The insert of 5 succeeded before the throw, so its absence shows a rollback. The insert that
  // follows would fail or wait if the transaction were still open.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t WHERE x = 5"), 0);
  EXPECT_TRUE(db.exec("INSERT INTO t VALUES (?)", {int64_t{6}}).ok());
}

TEST_F(DatabaseTest, TransactionBodyReadsItsOwnWritesAndReusesStatements) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER)", {}).ok());
  // The rows are inserted and read on the same connection, which is why the queries below see 1, 2
  // and 3 before anything is committed.
  Status status = db.transaction([](Connection& c) {
    for (int64_t x = 1; x <= 3; ++x) {
      Status s = c.exec("INSERT INTO t VALUES (?)", {x});
      if (!s.ok()) return s;
    }
    // The same statement text twice at once on one connection: the second must not rebind
    // the first while it is being stepped.
    const std::string_view sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
    Rows outer, inner;
    Status s = c.query(sql, {int64_t{3}}, &outer);  // once before, so the statement is cached
    // Reads one row and closes, so that the next query with this text can take the cached
    // statement.
    if (!s.ok() || !outer.next() || !outer.close().ok()) return Status::Error("warm-up failed");
    s = c.query(sql, {int64_t{2}}, &outer);
    if (!s.ok()) return s;
    EXPECT_TRUE(outer.next());
    // At this point outer stands on 2 with its bound set to 2. If inner used the same statement,
    // it would rebind it to 1 and outer would no longer yield 2 and 3.
    s = c.query(sql, {int64_t{1}}, &inner);
    if (!s.ok()) return s;
    std::vector<int64_t> innerValues, outerValues;
    int64_t v = 0;
    while (inner.next() && inner.readInt(0, &v).ok()) innerValues.push_back(v);
    // The body comes before the test because outer already stands on its first row. Calling next()
    // first would drop the 2.
    do {
      if (outer.readInt(0, &v).ok()) outerValues.push_back(v);
    } while (outer.next());
    EXPECT_EQ(innerValues, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(outerValues, (std::vector<int64_t>{2, 3}));
    return Status::Ok();
  });
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 3);
}

TEST_F(DatabaseTest, FailedScriptLeavesNoTransactionBehind) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)", {}).ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)", {}).ok());

  // The script stops at the missing table and never reaches its COMMIT. Creating a table is part
  // of the transaction in SQLite, so u must vanish together with the inserted 2.
  Status status = db.execScript(
      "BEGIN; INSERT INTO t VALUES (2); CREATE TABLE u (y); INSERT INTO missing VALUES (1); "
      "COMMIT;");
  EXPECT_EQ(status.message(), "no such table: missing");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'u'"), 0);

  // Without a transaction of its own the statements before the failure stay applied.
  status = db.execScript("INSERT INTO t VALUES (3); INSERT INTO missing VALUES (1);");
  EXPECT_FALSE(status.ok());
  // Each statement of this script commits by itself, so the 3 joins the 1 that was there before.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 2);

  // A script that never commits is undone rather than left open on a pooled connection.
  EXPECT_FALSE(db.execScript("BEGIN; INSERT INTO t VALUES (4);").ok());

  // Later writes commit: another handle on the file sees them.
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (5)", {}).ok());
  Database other(path_);
  // The rows are 1, 3 and 5. Had the unfinished script left its transaction open, the 5 would have
  // landed inside it and stayed invisible to this handle.
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM t WHERE x = 4"), 0);
}

// Runs a write through query(), because RETURNING gives back a row. The statement stays unfinished
// while its result is open, so its commit is tied to closing the result.
TEST_F(DatabaseTest, WritingResultCommitsWhenClosed) {
  Database db(path_);
  ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", {}).ok());
  Rows rows;
  ASSERT_TRUE(
      db.query("INSERT INTO t (name) VALUES (?) RETURNING id", {std::string_view("a")}, &rows)
          .ok());
  ASSERT_TRUE(rows.next());
  int64_t id = 0;
  ASSERT_TRUE(rows.readInt(0, &id).ok());
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(rows.close().ok());
  // Written and committed, and the write queue is open again.
  ASSERT_TRUE(db.exec("INSERT INTO t (name) VALUES (?)", {std::string_view("b")}).ok());
  // Both rows are visible to a second handle, so the insert made through the result was committed
  // like the plain one after it.
  Database other(path_);
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM t"), 2);
}

// Many threads write at once, each statement on its own, some in transactions, while others
// read: every statement succeeds and nothing is lost.
TEST_F(DatabaseTest, ConcurrentWritersAndReadersAllSucceed) {
  Database db(path_);
  ASSERT_TRUE(
      db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, writer INTEGER, n INTEGER)", {}).ok());
  constexpr int kWriters = 16;
  constexpr int kInserts = 150;
  constexpr int kReaders = 4;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  // One slot for each thread, writers first and readers after them. No two threads touch the same
  // slot and the vector is not resized, so no lock is needed.
  std::vector<std::string> errors(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kInserts; ++n) {
        Status s;
        // Every tenth insert goes through a transaction, starting with n = 0, which makes 15 of
        // each writer's 150.
        if (n % 10 == 0) {
          s = db.transaction([&](Connection& c) {
            return c.exec("INSERT INTO t (writer, n) VALUES (?, ?)", {int64_t{w}, int64_t{n}});
          });
        } else {
          s = db.exec("INSERT INTO t (writer, n) VALUES (?, ?)", {int64_t{w}, int64_t{n}});
        }
        if (!s.ok()) {
          ++failures;
          errors[w] = s.message();
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (writing) {
        Rows rows;
        // Reader r looks at the latest rows of writer r, so it reads where new rows are being
        // added.
        Status s = db.query("SELECT writer, n FROM t WHERE writer = ? ORDER BY id DESC LIMIT 5",
                            {int64_t{r}}, &rows);
        while (s.ok() && rows.next()) {
          int64_t n = 0;
          s = rows.readInt(1, &n);
        }
        // Asks for the end of the iteration only if the reads succeeded, so that the first error
        // is the one kept.
        if (s.ok()) s = rows.iterationStatus();
        if (!s.ok()) {
          ++failures;
          errors[kWriters + r] = s.message();
        }
      }
    });
  }
  // The writers are joined first and only then is the flag cleared. Readers loop until it is
  // cleared, so joining them earlier would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  // Compared one by one so that a failing run shows the database's message and not just the number
  // of failures.
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), kWriters * kInserts);
  // The factor 1000 is larger than any n, so each pair gets its own number: writer 2 with n = 7
  // gives 2007. Together with the plain count this rules out a duplicate that hides a lost row.
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT writer * 1000 + n) FROM t"), kWriters * kInserts);
}

TEST(ProcessHandle, InitConnectionTouchesNoFile) {
  test::TempDir dir;
  const std::string path = dir.file("database.db");
  initProcessDatabase(path);
  EXPECT_EQ(processDatabase().path(), path);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(processDatabase().exec("CREATE TABLE t (x)", {}).ok());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace qm::storage::sqlite
