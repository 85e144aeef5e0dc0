// Every wait on PostgreSQL ends within the timeout: a lock held by another session, the wait
// for a pooled connection, a host that accepts connections but never answers (first in the
// URI, or the only one), a connection lost after COMMIT went out, and a session on a server
// that no longer takes writes. Each against the real cluster and a silent socket of the
// test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "postgres_support.h"
#include "run_to_end.h"
#include "storage/postgres/async_pool.h"
#include "storage/postgres/pool.h"
#include "storage/postgres/postgres_store.h"
#include "storage/store.h"

namespace qm::storage::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that completes the handshake (the kernel does, from its backlog)
// and never says a word: a host that vanished without closing its connections looks so.
class SilentHost {
 public:
  SilentHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentHost(SilentHost&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP relay on 127.0.0.1 to the cluster's port, which can cut every connection through it at
// once without a word to either side's client: a network that drops a connection looks so to
// the server's client.
class Relay {
 public:
  explicit Relay(int targetPort) : target_(targetPort), listener_(SilentHost()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    stopping_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  void cut() { cutRequested_ = true; }

 private:
  void serve() {
    std::vector<std::pair<int, int>> pairs;
    while (!stopping_) {
      if (cutRequested_.exchange(false)) {
        for (auto [a, b] : pairs) {
          ::close(a);
          ::close(b);
        }
        pairs.clear();
      }
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = accept(listener_.fd(), nullptr, nullptr);
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(target_));
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          pairs.emplace_back(client, server);
        } else {
          ::close(client);
          ::close(server);
        }
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP))) continue;
          const int from = side == 0 ? pairs[i].first : pairs[i].second;
          const int to = side == 0 ? pairs[i].second : pairs[i].first;
          char buffer[65536];
          const ssize_t got = read(from, buffer, sizeof buffer);
          if (got > 0) (void)!write(to, buffer, static_cast<size_t>(got));
        }
      }
    }
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }

  int target_;
  SilentHost listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cutRequested_{false};
  std::thread thread_;
};

// The port of a postgresql://who@host:port/db URL.
int portOf(const std::string& url) {
  const size_t at = url.find('@');
  const size_t colon = url.find(':', at);
  return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
}

// The URL `url` with `host:port` put before its own host: postgresql://who@h:p/db becomes
// postgresql://who@127.0.0.1:S,h:p/db.
std::string withHostFirst(const std::string& url, int port) {
  const size_t at = url.find('@');
  return url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(port) + "," + url.substr(at + 1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A session of the test's own, holding what it takes until it is destroyed.
class Holder {
 public:
  explicit Holder(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Holder() { PQfinish(conn_); }
  void exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK ||
                PQresultStatus(result) == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(result);
    PQclear(result);
  }

 private:
  PGconn* conn_;
};

class BoundsTest : public ::testing::Test {
 protected:
  BoundsTest() {
    database_.createTables();
    database_.exec(
        "INSERT INTO users (username, lowerusername, password, created) VALUES ('alice', "
        "'alice', 'h', '1')");
  }
  ~BoundsTest() override { installStore(nullptr); }

  // Waits until a session of the database other than the test's waits for a lock.
  void waitUntilSomeoneWaitsForALock() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (!database_
               .rows("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock'")
               .empty()) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no session came to wait for the lock";
  }

  test::FreshDatabase database_;
};

TEST_F(BoundsTest, ALockHeldBeyondTheTimeoutFailsReadsAndWritesInTimeThenServingResumes) {
  installStore(makeStore(database_.url(), 2, 1s));
  {
    Holder holder(database_.url());
    holder.exec("BEGIN");
    holder.exec("LOCK TABLE notes IN ACCESS EXCLUSIVE MODE");

    auto start = Clock::now();
    const NoteCreation creation = test::runToEnd(store().createNote(1, "t", "1", 1000000));
    EXPECT_FALSE(creation.status.ok());
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_LT(secondsSince(start), 2.0) << creation.status.message();

    start = Clock::now();
    auto reader = test::runToEnd(store().reader());
    int64_t count = -1;
    EXPECT_FALSE(test::runToEnd(reader->getNoteCount(1, &count)).ok());
    EXPECT_LT(secondsSince(start), 2.0);
    reader.reset();
  }
  // The holder is gone: both connections serve again, whether they were replaced or not.
  for (int i = 0; i < 3; ++i) {
    const NoteCreation creation = test::runToEnd(store().createNote(1, "t", "1", 1000000));
    EXPECT_TRUE(creation.status.ok()) << creation.status.message();
  }
  auto reader = test::runToEnd(store().reader());
  int64_t count = -1;
  EXPECT_TRUE(test::runToEnd(reader->getNoteCount(1, &count)).ok());
  EXPECT_EQ(count, 3);
}

TEST_F(BoundsTest, TheWaitForAPooledConnectionIsBounded) {
  // Two connections: a write may hold one, the other is kept for reads.
  AsyncPool pool(database_.url(), 2, 1s);
  AsyncConnection* held = test::runToEnd(pool.take(AsyncPool::Use::kWrite, pool.deadline()));
  ASSERT_NE(held, nullptr);

  auto start = Clock::now();
  AsyncConnection* second = test::runToEnd(pool.take(AsyncPool::Use::kWrite, Clock::now() + 300ms));
  EXPECT_EQ(second, nullptr);
  EXPECT_GE(secondsSince(start), 0.29);
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_FALSE(pool.stopping());

  // Reads go on meanwhile, and the write that gave up left no trace in the queue: the
  // connection given back goes to the next write at once.
  AsyncConnection* read = test::runToEnd(pool.take(AsyncPool::Use::kRead, pool.deadline()));
  ASSERT_NE(read, nullptr);
  pool.give(read, AsyncPool::Use::kRead);
  pool.give(held, AsyncPool::Use::kWrite);
  start = Clock::now();
  AsyncConnection* again = test::runToEnd(pool.take(AsyncPool::Use::kWrite, pool.deadline()));
  EXPECT_NE(again, nullptr);
  EXPECT_LT(secondsSince(start), 0.2);
  if (again != nullptr) pool.give(again, AsyncPool::Use::kWrite);
}

TEST_F(BoundsTest, ASilentFirstHostDoesNotBlockConnectingToTheNext) {
  SilentHost silent;
  const std::string url = withHostFirst(database_.url(), silent.port());
  // Two hosts in a timeout of 2 s: a second for each.
  installStore(makeStore(url, 2, 2s));
  auto start = Clock::now();
  const NoteCreation creation = test::runToEnd(store().createNote(1, "t", "1", 1000000));
  EXPECT_TRUE(creation.status.ok()) << creation.status.message();
  EXPECT_GE(secondsSince(start), 0.9);  // the silent host was tried first, for its second
  EXPECT_LT(secondsSince(start), 2.0);

  // The commands' connections and the start-up check do the same.
  Pool commandPool(url, 2, 2s);
  start = Clock::now();
  Status opened = commandPool.open();
  EXPECT_TRUE(opened.ok()) << opened.message();
  // The first connection tried the silent host; the second began with the host that worked.
  EXPECT_LT(secondsSince(start), 1.8);
}

TEST_F(BoundsTest, HostsThatNeverAnswerFailNamingEachWithinTheTimeout) {
  SilentHost first;
  SilentHost second;
  const std::string url = "postgresql://quillmere_test@127.0.0.1:" + std::to_string(first.port()) +
                          ",127.0.0.1:" + std::to_string(second.port()) + "/notes";
  Pool pool(url, 1, 2s);
  const auto start = Clock::now();
  Status opened = pool.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_LT(secondsSince(start), 3.0);
  for (const SilentHost* host : {&first, &second}) {
    EXPECT_NE(opened.message().find("host 127.0.0.1, port " + std::to_string(host->port()) +
                                    ", database notes: no answer within 1 s"),
              std::string::npos)
        << opened.message();
  }

  installStore(makeStore(url, 1, 2s));
  const auto asyncStart = Clock::now();
  const NoteCreation creation = test::runToEnd(store().createNote(1, "t", "1", 1000000));
  EXPECT_FALSE(creation.status.ok());
  EXPECT_EQ(creation.failedStep, NoteCreationStep::kBegin);
  EXPECT_LT(secondsSince(asyncStart), 3.0);
}

TEST_F(BoundsTest, AConnectionLostAfterTheCommitWentOutFailsAtTheCommit) {
  Relay relay(portOf(database_.url()));
  std::string url = database_.url();
  url.replace(url.rfind(':'), url.rfind('/') - url.rfind(':'), ":" + std::to_string(relay.port()));
  installStore(makeStore(url, 2, 5s));
  // The account's row of spaces exists once it has a note.
  ASSERT_TRUE(test::runToEnd(store().createNote(1, "first", "1", 1000000)).status.ok());
  auto holder = std::make_unique<Holder>(database_.url());
  holder->exec("BEGIN");
  holder->exec("SELECT used FROM spaces WHERE creator = 1 FOR UPDATE");

  // The whole transaction goes out at once and waits at the lock; the network then drops
  // the connection before any answer comes back.
  auto creation = std::async(std::launch::async, [] {
    return test::runToEnd(store().createNote(1, "second", "1", 1000000));
  });
  waitUntilSomeoneWaitsForALock();
  relay.cut();
  const NoteCreation outcome = creation.get();
  EXPECT_FALSE(outcome.status.ok());
  // The server still has the transaction and commits it once the lock is free: only the
  // commit's failure says that the note may well be stored.
  EXPECT_EQ(outcome.failedStep, NoteCreationStep::kCommit) << outcome.status.message();
  holder.reset();
}

TEST_F(BoundsTest, ASessionOnAServerThatRefusesWritesIsReplaced) {
  installStore(makeStore(database_.url(), 1, 5s));
  database_.exec("ALTER DATABASE " + database_.name() + " SET default_transaction_read_only = on");
  Status refused = test::runToEnd(store().editNote(1, "t", "c", "2"));
  EXPECT_FALSE(refused.ok());
  // The database takes writes again, but only a new session sees it: the one that was refused
  // is not used again.
  database_.exec("BEGIN READ WRITE; ALTER DATABASE " + database_.name() +
                 " RESET default_transaction_read_only; COMMIT");
  const NoteCreation creation = test::runToEnd(store().createNote(1, "t", "1", 1000000));
  EXPECT_TRUE(creation.status.ok()) << creation.status.message();
}

TEST_F(BoundsTest, ServerSideTimeoutsAreSetUnlessTheUriSetsThem) {
  Pool pool(database_.url(), 1, 3s);
  Pool own(database_.url() + "?options=-c%20lock_timeout%3D777&keepalives_idle=9", 1, 3s);
  auto show = [](Pool& from, const std::string& setting) {
    std::string value;
    Status shown = from.runHere([&](Connection& connection) {
      Result result;
      Status status = connection.execute("SHOW " + setting, &result);
      if (status.ok()) status = result.readBytes(0, 0, &value);
      return status;
    });
    EXPECT_TRUE(shown.ok()) << shown.message();
    return value;
  };
  EXPECT_EQ(show(pool, "statement_timeout"), "3s");
  EXPECT_EQ(show(pool, "lock_timeout"), "3s");
  EXPECT_EQ(show(own, "statement_timeout"), "3s");
  EXPECT_EQ(show(own, "lock_timeout"), "777ms");
  // The client's own socket settings, as the session was opened with them.
  auto used = [](Pool& from, const std::string& keyword) {
    std::string value;
    from.runHere([&](Connection& connection) {
      PQconninfoOption* options = PQconninfo(connection.raw());
      for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (keyword == option->keyword && option->val != nullptr) value = option->val;
      }
      PQconninfoFree(options);
      return Status::Ok();
    });
    return value;
  };
  EXPECT_EQ(used(pool, "keepalives"), "1");
  EXPECT_EQ(used(pool, "keepalives_idle"), "2");
  EXPECT_EQ(used(own, "keepalives_idle"), "9");
  EXPECT_EQ(used(pool, "tcp_user_timeout"), "3000");
}

}  // namespace
}  // namespace qm::storage::postgres
