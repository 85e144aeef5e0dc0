// The connection pool and its statements against a real cluster: statements prepared once per
// connection, bytes that come back exactly, work that runs on the pool's workers while the
// I/O thread goes on, and connections that open themselves again after the server restarted.
#include "storage/postgres/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres_support.h"

namespace qm::storage::postgres {
namespace {

using namespace std::chrono_literals;
using test::FreshDatabase;

const Statement kAddOne{"add_one", "SELECT $1::bigint + 1"};
const Statement kBackendPid{"backend_pid", "SELECT pg_backend_pid()"};
const Statement kPreparedHere{"prepared_here",
                              "SELECT count(*) FROM pg_prepared_statements WHERE name = $1"};

int64_t readOne(const Result& result) {
  int64_t value = -1;
  Status read = result.readInt(0, 0, &value);
  EXPECT_TRUE(read.ok()) << read.message();
  return value;
}

TEST(PostgresPool, PreparesEachStatementOncePerConnection) {
  FreshDatabase database;
  Pool pool(database.url(), 3);
  // Every connection leased at once, so each runs the statement itself.
  std::vector<std::unique_ptr<Pool::Lease>> leases;
  for (size_t i = 0; i < pool.size(); ++i) leases.push_back(std::make_unique<Pool::Lease>(pool));
  for (int round = 0; round < 3; ++round) {
    for (auto& lease : leases) {
      Connection& connection = lease->connection();
      Result result;
      Status ran = connection.run(kAddOne, {int64_t{41}}, &result);
      ASSERT_TRUE(ran.ok()) << ran.message();
      EXPECT_EQ(readOne(result), 42);
    }
  }
  for (auto& lease : leases) {
    Connection& connection = lease->connection();
    EXPECT_TRUE(connection.isPrepared("add_one"));
    // The server holds one prepared add_one on this session, not one per run.
    Result result;
    ASSERT_TRUE(connection.run(kPreparedHere, {std::string_view("add_one")}, &result).ok());
    EXPECT_EQ(readOne(result), 1);
    EXPECT_EQ(connection.preparedCount(), 2u);  // add_one and prepared_here
    EXPECT_EQ(connection.opens(), 1);
  }
}

TEST(PostgresPool, BytesComeBackExactly) {
  FreshDatabase database;
  database.exec("CREATE TABLE kept (id bigint PRIMARY KEY, data bytea, words text)");
  Pool pool(database.url(), 1);
  const Statement insert{"insert_kept", "INSERT INTO kept (id, data, words) VALUES ($1, $2, $3)"};
  const Statement select{"select_kept", "SELECT data, words FROM kept WHERE id = $1"};
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 256);
  const std::vector<std::string> cases = {std::string(),
                                          std::string("\0", 1),
                                          std::string("a\0b\0", 4),
                                          "\xff\xfe not UTF-8 \xc3",
                                          "h\xc3\xa9llo \xf0\x9f\x98\x80",
                                          large};
  pool.runHere([&](Connection& connection) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto id = static_cast<int64_t>(i);
      Status inserted = connection.run(insert, {id, Bytes{cases[i]}, "caf\xc3\xa9 \\x00 'q'"});
      ASSERT_TRUE(inserted.ok()) << inserted.message();
      Result result;
      ASSERT_TRUE(connection.run(select, {id}, &result).ok());
      std::string data, words;
      ASSERT_TRUE(result.readBytes(0, 0, &data).ok());
      ASSERT_TRUE(result.readBytes(0, 1, &words).ok());
      EXPECT_EQ(data, cases[i]) << "case " << i;
      EXPECT_EQ(words, "caf\xc3\xa9 \\x00 'q'");
    }
    // NULL goes in and comes back as NULL, which a reader refuses.
    ASSERT_TRUE(connection.run(insert, {int64_t{99}, nullptr, nullptr}).ok());
    Result result;
    ASSERT_TRUE(connection.run(select, {int64_t{99}}, &result).ok());
    EXPECT_TRUE(result.isNull(0, 0));
    std::string data;
    EXPECT_FALSE(result.readBytes(0, 0, &data).ok());
  });
  // The same bytes read by plain SQL text (escaped bytea) through the test's own connection.
  auto rows = database.rows("SELECT data FROM kept WHERE id = 2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::string("a\0b\0", 4));
}

TEST(PostgresPool, FailedStatementsTellTheirState) {
  FreshDatabase database;
  database.exec("CREATE TABLE names (name text PRIMARY KEY)");
  Pool pool(database.url(), 1);
  const Statement insert{"insert_name", "INSERT INTO names VALUES ($1)"};
  pool.runHere([&](Connection& connection) {
    ASSERT_TRUE(connection.run(insert, {std::string_view("a")}).ok());
    Result result;
    Status again = connection.run(insert, {std::string_view("a")}, &result);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(result.sqlState(), kUniqueViolation);
    EXPECT_EQ(connection.lastSqlState(), kUniqueViolation);
    EXPECT_NE(again.message().find("duplicate key"), std::string::npos) << again.message();
    // A failed transaction leaves nothing behind, and the connection serves on.
    Status failed = connection.transaction([&] {
      EXPECT_TRUE(connection.run(insert, {std::string_view("b")}).ok());
      return connection.run(insert, {std::string_view("a")});
    });
    EXPECT_FALSE(failed.ok());
    Result count;
    ASSERT_TRUE(connection.execute("SELECT count(*) FROM names", &count).ok());
    EXPECT_EQ(readOne(count), 1);
  });
}

TEST(PostgresPool, WorkRunsOnBoundedWorkersWhileTheIoThreadGoesOn) {
  FreshDatabase database;
  Pool pool(database.url(), 2);
  const Statement sleep{"sleep", "SELECT pg_sleep(0.2)"};
  std::atomic<int> running{0}, mostAtOnce{0}, finished{0}, ticks{0};
  const std::thread::id ioThread = std::this_thread::get_id();
  boost::asio::io_context io;
  // The coroutine lambdas live until the context has run: their frames refer to them.
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    // A timer on the same one-thread context keeps ticking while the work runs.
    boost::asio::steady_timer timer(io);
    while (finished < 6) {
      timer.expires_after(20ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  auto request = [&]() -> boost::asio::awaitable<void> {
    Status status = co_await pool.run([&](Connection& connection) {
      int now = ++running;
      int seen = mostAtOnce;
      while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
      }
      EXPECT_NE(std::this_thread::get_id(), ioThread);
      Status ran = connection.run(sleep, {});
      --running;
      return ran;
    });
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
    ++finished;
  };
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);
  for (int i = 0; i < 6; ++i) boost::asio::co_spawn(io, request(), boost::asio::detached);
  io.run();
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(mostAtOnce, 2);
  // Six sleeps of 0.2 s on two workers take 0.6 s, in which the timer ticks many times.
  EXPECT_GE(ticks, 10);
}

TEST(PostgresPool, OpensAgainAfterTheServerRestarted) {
  test::PrivateCluster cluster;
  FreshDatabase database(cluster.url());
  Pool pool(database.url(), 2);
  ASSERT_TRUE(pool.open().ok());
  const Statement sleep{"long_sleep", "SELECT pg_sleep(30)"};

  // A statement in flight when the server restarts fails with the error.
  std::atomic<bool> started{false};
  Status inFlight;
  std::thread worker([&] {
    pool.runHere([&](Connection& connection) {
      started = true;
      inFlight = connection.run(sleep, {});
    });
  });
  while (!started) std::this_thread::sleep_for(5ms);
  // The server runs the statement before it restarts.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool running = false;
  while (!running && std::chrono::steady_clock::now() < deadline) {
    running = !database
                   .rows(
                       "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                       "AND state = 'active' AND query = 'SELECT pg_sleep(30)'")
                   .empty();
    if (!running) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(running) << "the statement never reached the server";
  cluster.restart();
  worker.join();
  EXPECT_FALSE(inFlight.ok());

  // Later work runs on both connections, each on a session of its own again: the one that
  // failed and the one that sat idle through the restart.
  std::vector<std::unique_ptr<Pool::Lease>> leases;
  for (size_t i = 0; i < pool.size(); ++i) leases.push_back(std::make_unique<Pool::Lease>(pool));
  std::vector<int64_t> pids;
  for (auto& lease : leases) {
    Connection& connection = lease->connection();
    Result result;
    Status ran = connection.run(kBackendPid, {}, &result);
    ASSERT_TRUE(ran.ok()) << ran.message();
    pids.push_back(readOne(result));
    EXPECT_EQ(connection.opens(), 2);
    Result added;
    ASSERT_TRUE(connection.run(kAddOne, {int64_t{1}}, &added).ok());
    EXPECT_EQ(readOne(added), 2);
  }
  EXPECT_NE(pids[0], pids[1]);
}

TEST(PostgresPool, UnreachableServerFailsNamingItWithoutThePassword) {
  // Nothing listens on port 1 of the loopback address.
  Pool pool("postgresql://someone:hunter2secret@127.0.0.1:1/notes", 1);
  Status opened = pool.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.message().find("host 127.0.0.1, port 1, database notes"), std::string::npos)
      << opened.message();
  EXPECT_EQ(opened.message().find("hunter2secret"), std::string::npos);
  EXPECT_EQ(opened.message().find('\n'), std::string::npos);
  // Every statement on it reports the same kind of failure, and none throws.
  Status ran =
      pool.runHere([](Connection& connection) { return connection.run(kAddOne, {int64_t{1}}); });
  EXPECT_FALSE(ran.ok());
}

}  // namespace
}  // namespace qm::storage::postgres
