// The reads of POST /api/readnote (the session by its token's digest, then the note) on
// PostgreSQL, on the same connections, four ways:
//   anchor      one thread per connection, blocking libpq, the engine's protocol: the BEGIN of
//               a REPEATABLE READ READ ONLY snapshot pipelined with the first statement, the
//               second statement, and the COMMIT sent without waiting for its answer;
//   autocommit  the same threads with the two statements alone, in autocommit: the price of
//               the snapshot;
//   pool        the bounded-pool design: blocking connections, each step of the protocol handed
//               to a worker thread and its result posted back to the awaiting coroutine on an
//               I/O thread, one client per connection;
//   engine      the server's engine: non-blocking libpq awaited on the I/O threads themselves,
//               CLIENTS coroutines sharing the connections.
// Usage: pg_dispatch URL MODE CONNECTIONS CLIENTS IO_THREADS SECONDS TOKEN NOTE_ID
// Prints: MODE reads/s errors
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "credentials/digest.h"
#include "ground/offload.h"
#include "storage/postgres/postgres_store.h"
#include "storage/store.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kFindSession =
    "SELECT sessionid, id FROM sessions WHERE session = $1 LIMIT 1";
constexpr const char* kGetNote =
    "SELECT creator, created, edited, content, title FROM notes WHERE id = $1 LIMIT 1";

struct Setup {
  std::string url;
  int connections = 0;
  int clients = 0;
  int ioThreads = 0;
  double seconds = 0;
  std::string digest;
  std::string noteId;
};

std::atomic<bool> running{true};
std::atomic<long> done{0};
std::atomic<long> errors{0};

PGconn* connect(const Setup& setup) {
  PGconn* conn = PQconnectdb(setup.url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
  for (auto [name, sql] : {std::pair{"find", kFindSession}, std::pair{"note", kGetNote}}) {
    PGresult* prepared = PQprepare(conn, name, sql, 1, nullptr);
    if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
      throw std::runtime_error(PQerrorMessage(conn));
    PQclear(prepared);
  }
  return conn;
}

bool execute(PGconn* conn, const char* name, const std::string& param) {
  const char* values[] = {param.c_str()};
  PGresult* result = PQexecPrepared(conn, name, 1, values, nullptr, nullptr, 1);
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  PQclear(result);
  return ok;
}

// The engine's protocol on a blocking connection, in its two round trips: the BEGIN with the
// session's lookup (after reading the answer to the last COMMIT), then the note's lookup with
// the COMMIT sent behind it.
bool beginAndFindSession(PGconn* conn, const Setup& setup, bool* commitUnread) {
  if (*commitUnread) {
    while (PGresult* result = PQgetResult(conn)) PQclear(result);
  }
  PQenterPipelineMode(conn);
  PQsendQueryParams(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", 0, nullptr, nullptr,
                    nullptr, nullptr, 0);
  const char* values[] = {setup.digest.c_str()};
  PQsendQueryPrepared(conn, "find", 1, values, nullptr, nullptr, 1);
  PQpipelineSync(conn);
  bool ok = true;
  for (ExecStatusType expected : {PGRES_COMMAND_OK, PGRES_TUPLES_OK}) {
    PGresult* result = PQgetResult(conn);
    ok = ok && PQresultStatus(result) == expected;
    PQclear(result);
    PQclear(PQgetResult(conn));  // the command's end
  }
  PGresult* sync = PQgetResult(conn);
  ok = ok && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  PQexitPipelineMode(conn);
  return ok;
}

bool findNoteAndCommit(PGconn* conn, const Setup& setup, bool* commitUnread) {
  const bool ok = execute(conn, "note", setup.noteId);
  *commitUnread = PQsendQuery(conn, "COMMIT") == 1;
  return ok;
}

bool snapshotReads(PGconn* conn, const Setup& setup, bool* commitUnread) {
  const bool found = beginAndFindSession(conn, setup, commitUnread);
  return findNoteAndCommit(conn, setup, commitUnread) && found;
}

void runAnchor(const Setup& setup, bool snapshot) {
  std::vector<std::thread> threads;
  for (int i = 0; i < setup.connections; ++i) {
    threads.emplace_back([&setup, snapshot] {
      PGconn* conn = connect(setup);
      bool commitUnread = false;
      while (running) {
        const bool ok =
            snapshot ? snapshotReads(conn, setup, &commitUnread)
                     : execute(conn, "find", setup.digest) && execute(conn, "note", setup.noteId);
        (ok ? done : errors)++;
      }
      PQfinish(conn);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
  running = false;
  for (std::thread& thread : threads) thread.join();
}

void runIo(asio::io_context& io, const Setup& setup) {
  asio::steady_timer stop(io, std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(setup.seconds)));
  stop.async_wait([](boost::system::error_code) { running = false; });
  std::vector<std::thread> threads;
  for (int i = 0; i < setup.ioThreads; ++i) threads.emplace_back([&io] { io.run(); });
  for (std::thread& thread : threads) thread.join();
}

asio::awaitable<void> poolClient(qm::OffloadPool& workers, PGconn* conn, const Setup& setup) {
  bool commitUnread = false;
  while (running) {
    // Each step on a worker, as the engine's operations once ran: a lookup per hand-off.
    const bool found =
        co_await workers.run([&] { return beginAndFindSession(conn, setup, &commitUnread); });
    const bool read =
        co_await workers.run([&] { return findNoteAndCommit(conn, setup, &commitUnread); });
    (found && read ? done : errors)++;
  }
}

void runPool(const Setup& setup) {
  qm::OffloadPool workers(static_cast<unsigned>(setup.connections));
  asio::io_context io(setup.ioThreads);
  std::vector<PGconn*> connections;
  for (int i = 0; i < setup.connections; ++i) {
    connections.push_back(connect(setup));
    asio::co_spawn(io, poolClient(workers, connections.back(), setup), asio::detached);
  }
  runIo(io, setup);
  workers.stop();
  for (PGconn* conn : connections) PQfinish(conn);
}

asio::awaitable<void> engineClient(const std::string& token, int64_t noteId) {
  while (running) {
    std::unique_ptr<qm::storage::Reader> reader = co_await qm::storage::store().reader();
    int64_t sessionId = 0, userId = 0;
    qm::storage::NoteRecord note;
    // Named results: GCC 12 mishandles a temporary read in the same expression as co_await.
    const qm::Status session = co_await reader->getSession(token, &sessionId, &userId);
    bool ok = session.ok();
    if (ok) {
      const qm::Status found = co_await reader->getNote(noteId, &note);
      ok = found.ok();
    }
    (ok ? done : errors)++;
  }
}

void runEngine(const Setup& setup, const std::string& token) {
  qm::storage::installStore(
      qm::storage::postgres::makeStore(setup.url, static_cast<size_t>(setup.connections)));
  asio::io_context io(setup.ioThreads);
  for (int i = 0; i < setup.clients; ++i) {
    asio::co_spawn(io, engineClient(token, std::stoll(setup.noteId)), asio::detached);
  }
  runIo(io, setup);
  qm::storage::store().close();
  qm::storage::installStore(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: pg_dispatch URL anchor|autocommit|pool|engine CONNECTIONS CLIENTS "
                 "IO_THREADS SECONDS "
                 "TOKEN NOTE_ID\n");
    return 2;
  }
  Setup setup;
  setup.url = argv[1];
  const std::string mode = argv[2];
  setup.connections = std::atoi(argv[3]);
  setup.clients = std::atoi(argv[4]);
  setup.ioThreads = std::atoi(argv[5]);
  setup.seconds = std::atof(argv[6]);
  const std::string token = argv[7];
  setup.digest = qm::credentials::tokenDigest(token);
  setup.noteId = argv[8];
  if (mode == "anchor" || mode == "autocommit") {
    runAnchor(setup, mode == "anchor");
  } else if (mode == "pool") {
    runPool(setup);
  } else if (mode == "engine") {
    runEngine(setup, token);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%s %.0f %ld\n", mode.c_str(), static_cast<double>(done) / setup.seconds,
              errors.load());
  return 0;
}
