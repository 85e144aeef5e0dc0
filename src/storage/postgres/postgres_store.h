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
// - A connection that broke fails the operation that found it broken; the next operation
//   on it opens a new session.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "storage/store.h"

namespace qm::storage::postgres {

// The PostgreSQL engine on `connections` connections of its own to `url` (0: one per usable
// CPU), each opened on its first use.
std::unique_ptr<Store> makeStore(std::string url, size_t connections);

// Installs that engine as the process's store.
void install(std::string url, size_t connections);

}  // namespace qm::storage::postgres
