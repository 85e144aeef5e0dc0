// The PostgreSQL engine's own ways, beyond the contract both engines keep (tests/unit/
// store_test.cpp): a read view is one snapshot on one connection, its transaction ends without
// a round trip of its own, and a connection that breaks under an operation fails that
// operation alone.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres_support.h"
#include "run_to_end.h"
#include "storage/postgres/postgres_store.h"
#include "storage/store.h"

namespace qm::storage::postgres {
namespace {

using namespace std::chrono_literals;

// A fresh database with its tables and the account alice (1), served by the engine on two
// connections.

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    database_.createTables();
    database_.exec(
        "INSERT INTO users (username, lowerusername, password, created) VALUES ('alice', "
        "'alice', 'h', '1')");
    installStore(makeStore(database_.url(), 2));
  }
  ~EngineTest() override { installStore(nullptr); }

  static int64_t noteCount(Reader& reader) {
    int64_t count = -1;
    EXPECT_TRUE(test::runToEnd(reader.getNoteCount(1, &count)).ok());
    return count;
  }
  static void createNote(const std::string& title) {
    const NoteCreation creation = test::runToEnd(store().createNote(1, title, "1", 1000000));
    ASSERT_TRUE(creation.status.ok()) << creation.status.message();
    ASSERT_FALSE(creation.refused);
  }
  // The sessions of the server's connections to the test database, by state.
  int64_t sessionsIn(const std::string& state) {
    return std::stoll(
        *database_.rows("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                        "current_database() AND pid <> pg_backend_pid() AND "
                        "state = '" +
                        state + "'")[0][0]);
  }
  // The sessions of the server's connections that wait for a lock.
  int64_t sessionsWaitingForALock() {
    return std::stoll(
        *database_.rows("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                        "current_database() AND pid <> pg_backend_pid() AND "
                        "wait_event_type = 'Lock'")[0][0]);
  }
  // Looks until a session of the server's connections waits for a lock (10 s at most).
  bool someoneWaitsForALock() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sessionsWaitingForALock() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  test::FreshDatabase database_;
};

TEST_F(EngineTest, ReadViewIsOneSnapshot) {
  std::unique_ptr<Reader> view = test::runToEnd(store().reader());
  EXPECT_EQ(noteCount(*view), 0);
  createNote("written meanwhile");
  // The view goes on seeing the state of its first read; a new view sees the write.
  EXPECT_EQ(noteCount(*view), 0);
  int64_t space = -1;
  EXPECT_TRUE(test::runToEnd(view->getSpace(1, &space)).ok());
  EXPECT_EQ(space, 0);
  std::unique_ptr<Reader> later = test::runToEnd(store().reader());
  EXPECT_EQ(noteCount(*later), 1);
  EXPECT_EQ(sessionsIn("idle in transaction"), 2) << "each view holds its transaction";
  view.reset();
  later.reset();
  // Each view's end went out without being waited for; the next use of the connection reads
  // its answer, and nothing stays open.
  createNote("after the views");
  createNote("and once more");
  // The activity view catches up with the ends a moment later.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sessionsIn("idle in transaction") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sessionsIn("idle in transaction"), 0);
}

TEST_F(EngineTest, FailedReadBeginsAFreshTransactionForTheNext) {
  std::unique_ptr<Reader> view = test::runToEnd(store().reader());
  EXPECT_EQ(noteCount(*view), 0);
  // A table the view has not read yet (one it has read stays locked until the view ends).
  database_.exec("ALTER TABLE users RENAME TO users_hidden");
  UserRecord user;
  EXPECT_FALSE(test::runToEnd(view->getUser(1, &user)).ok());
  database_.exec("ALTER TABLE users_hidden RENAME TO users");
  // The failed statement ended the view's transaction; the next read begins another.
  EXPECT_EQ(noteCount(*view), 0);
  EXPECT_TRUE(test::runToEnd(view->getUser(1, &user)).ok());
  EXPECT_EQ(user.username, "alice");
}

// A connection that breaks under a statement fails that statement's operation; the next
// operation opens a new session and succeeds.
TEST_F(EngineTest, BrokenConnectionFailsOnlyTheOperationInFlight) {
  createNote("before");
  PGconn* locker = PQconnectdb(database_.url().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));
  std::future<NoteCreation> waiting = std::async(std::launch::async, [] {
    return test::runToEnd(store().createNote(1, "in flight", "1", 1000000));
  });
  // The write's statement waits in the server; end the session it waits on.
  const bool waits = someoneWaitsForALock();
  if (!waits) PQclear(PQexec(locker, "COMMIT"));  // the write ends, and the test with it
  ASSERT_TRUE(waits) << "the write never came to wait for the lock";
  ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  database_.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'");
  const NoteCreation failed = waiting.get();
  EXPECT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.failedStep, NoteCreationStep::kInsert) << failed.status.message();
  PQfinish(locker);

  createNote("after");
  std::unique_ptr<Reader> view = test::runToEnd(store().reader());
  EXPECT_EQ(noteCount(*view), 2);
}

// The thread of a coroutine whose statement waits in the server serves its other work: here
// a look at the server's sessions, on timers of the same one-thread context, sees the write
// wait for the lock, and ends the wait.
TEST_F(EngineTest, AWaitingStatementLeavesItsThreadFree) {
  PGconn* locker = PQconnectdb(database_.url().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));

  boost::asio::io_context context(1);
  std::vector<std::string> order;
  boost::asio::co_spawn(
      context,
      [&]() -> Async<void> {
        const NoteCreation creation = co_await store().createNote(1, "waited", "1", 1000000);
        EXPECT_TRUE(creation.status.ok()) << creation.status.message();
        order.push_back("created");
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      context,
      [&]() -> Async<void> {
        boost::asio::steady_timer pause(context);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sessionsWaitingForALock() == 0 && std::chrono::steady_clock::now() < deadline) {
          pause.expires_after(10ms);  // between two looks
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
        order.push_back(sessionsWaitingForALock() > 0 ? "seen waiting" : "never seen waiting");
        PQclear(PQexec(locker, "COMMIT"));  // the lock goes, the write goes on
      },
      boost::asio::detached);
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"seen waiting", "created"}));
  PQfinish(locker);
}

// The stop lets the write under way finish, and nothing new starts once it has begun: a write
// waiting for a connection and the operations asked for later fail at once, saying why, while
// the write under way still waits for another session's lock.
TEST_F(EngineTest, StopFailsWaitingAndLaterOperationsAtOnceAndLetsTheRunningOneFinish) {
  PGconn* locker = PQconnectdb(database_.url().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));
  const auto create = [](const char* title) {
    return std::async(std::launch::async, [title] {
      return test::runToEnd(store().createNote(1, title, "1", 1000000));
    });
  };
  // Two connections: one for writes, one kept for reads. The first write holds the one for
  // writes, waiting for the lock; the second waits for that connection.
  std::future<NoteCreation> running = create("running");
  const bool runningWaits = someoneWaitsForALock();
  std::future<NoteCreation> waiting;
  bool queued = false;
  if (runningWaits) {
    waiting = create("waiting");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(queued = store().poolFigures().writesWaiting == 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::thread stopper;
  NoteCreation waited, later;
  Status laterRead;
  bool runningStillWaits = false;
  if (queued) {
    stopper = std::thread([] { store().stop(); });
    waited = waiting.get();
    later = test::runToEnd(store().createNote(1, "later", "1", 1000000));
    laterRead = test::runToEnd([]() -> Async<Status> {
      std::unique_ptr<Reader> reader = co_await store().reader();
      int64_t count = 0;
      co_return co_await reader->getNoteCount(1, &count);
    }());
    runningStillWaits = running.wait_for(0ms) == std::future_status::timeout;
  }
  PQclear(PQexec(locker, "COMMIT"));  // the running write goes on
  const NoteCreation ran = running.get();
  if (stopper.joinable()) stopper.join();
  PQfinish(locker);

  ASSERT_TRUE(runningWaits) << "the first write never came to wait for the lock";
  ASSERT_TRUE(queued) << "the second write never came to wait for a connection";
  EXPECT_TRUE(runningStillWaits) << "the stop waited for the running write before the others";
  EXPECT_EQ(waited.status.message(), "the server is stopping");
  EXPECT_EQ(later.status.message(), "the server is stopping");
  EXPECT_EQ(laterRead.message(), "the server is stopping");
  EXPECT_TRUE(ran.status.ok()) << ran.status.message();
  EXPECT_EQ(database_.rows("SELECT title FROM notes"), (std::vector<test::PgRow>{{"running"}}));
}

}  // namespace
}  // namespace qm::storage::postgres
