// The write batch of the SQLite engine: a write transaction on a pooled connection that holds
// the process's write gate (writeGate()) from BEGIN IMMEDIATE to its end, one body run in
// it, and a batch of jobs run in one such transaction, each in a savepoint of its own, with
// one commit for all (the writer thread's batches, see writer.h). Internal to the SQLite
// engine: callers use Database::transaction and Database::runBatch, whose comments give the
// outcomes.
//
// Threading: any thread may run a transaction or a batch; while a batch runs, the statements
// of its thread on the same pool go to the batch's connection (batchConnection), so the jobs
// and the transactions they run join the batch. Other threads' statements do not.
#pragma once

#include <functional>
#include <vector>

#include "ground/status.h"

namespace qm::storage::sqlite {

class Connection;
class ConnectionPool;

// The connection of the batch the calling thread is running on `pool`, if any.
Connection* batchConnection(const ConnectionPool& pool);

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT on one connection of `pool`, or inside a
// savepoint of the calling thread's batch; rolls back when the body fails or the commit does.
Status runTransaction(ConnectionPool& pool, const std::function<Status(Connection&)>& body);

// Runs `jobs` in one write transaction on a connection of `pool` (see Database::runBatch).
std::vector<Status> runBatch(ConnectionPool& pool,
                             const std::vector<std::function<Status()>*>& jobs);

}  // namespace qm::storage::sqlite
