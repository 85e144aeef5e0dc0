// copy_db, the one command that reads one engine and writes the other: it moves the SQLite
// file database.db of the working directory into the PostgreSQL database of DATABASE_URL.
// Sits above both engines, which know nothing of each other.
#pragma once

namespace qm::storage {

// Copies every row of database.db (accounts, sessions, notes, with their ids) into the
// PostgreSQL database, which must have its tables (init_db) and no rows, in one transaction;
// the sequences then continue after the highest ids SQLite ever gave out. Runs on the process
// pool (postgres::initPool, opened first); ends the process with a fatal line (exit status 1)
// on failure and returns otherwise.
void copyDb();

}  // namespace qm::storage
