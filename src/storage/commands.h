// The database commands run from the command line: init_db and migrate_db. Both read the
// operator's one-word answer from standard input and end the process with a fatal line
// (exit status 1) on failure; they return normally otherwise.
#pragma once

#include <istream>

#include "ground/status.h"

namespace qm::storage {

// Runs schema.sql from the working directory against conn().
Status generateDB();
void initDb(std::istream& input);
// Upgrades a database.db of an earlier layout to the current one (storage/layout.h); a file
// that is missing is generated, one that is already current fails on the duplicate column.
void migrateDb(std::istream& input);

}  // namespace qm::storage
