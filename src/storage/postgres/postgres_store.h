// The PostgreSQL engine: the database of DATABASE_URL, on connections of its own.
//
// - Every operation is a coroutine on its caller's executor that awaits the database on the
//   connection's socket, libpq sending and reading without blocking (storage/postgres/
//   async_connection.h): no I/O thread waits on a round trip, and no other thread takes
//   part. Connections are leased in arrival order (storage/postgres/async_pool.h).
// - A read view is one REPEATABLE READ, READ ONLY transaction on one connection, as the
//   SQLite engine's view is one read transaction: every read of a request sees one state of
//   the database. Its BEGIN travels with the view's first statement and its COMMIT goes out
//   unanswered when the view is dropped, so a view costs the round trips of its statements
//   and not one more.
// - Writes of several statements are one transaction sent as one pipeline: one round trip.
//   The quota test locks the account's row of `spaces` (FOR UPDATE) and the insert runs
//   only while the test holds, so creations of one account on many servers never pass the
//   quota together.
// - Every operation (its wait for a connection included) ends within the timeout
//   (DATABASE_TIMEOUT): what outlasts it fails like any other database failure. A
//   connection that broke, outlasted the timeout or landed on a server that is no longer the
//   primary fails the operation that found it; the next operation on it opens a new session.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "storage/store.h"

namespace qm::storage::postgres {

// The PostgreSQL engine on `connections` connections of its own to `url` (0: one per usable
// CPU), each opened on its first use; each operation bounded by `timeout`.
std::unique_ptr<Store> makeStore(std::string url, size_t connections,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Installs that engine as the process's store.
void install(std::string url, size_t connections,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qm::storage::postgres
