// The PostgreSQL engine: the database of DATABASE_URL, reached through the process pool.
//
// - Every operation runs on the dispatcher's threads (storage/postgres/dispatcher.h) and
//   resumes its caller on the caller's own executor: no I/O thread waits on a round trip.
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
//   on it opens a new session (storage/postgres/connection.h).
#pragma once

#include <memory>

#include "storage/store.h"

namespace qm::storage::postgres {

class Pool;

// The PostgreSQL engine on `pool`, which must outlive it and serve nothing else meanwhile.
std::unique_ptr<Store> makeStore(Pool& pool);

// Installs the PostgreSQL engine as the process's store, on the process pool (initPool).
void install();

}  // namespace qm::storage::postgres
