// The database commands on the SQLite file database.db of the working directory, through
// processDatabase(): init_db and migrate_db. Each ends the process with a fatal line (exit status
// 1) on failure and returns otherwise.
#pragma once

#include <istream>

#include "ground/status.h"

namespace qm::storage::sqlite {

// Runs schema.sql from the working directory against processDatabase().
Status generateDB();
void initDb(std::istream& input);
// Upgrades a database.db of an earlier layout to the current one (sqlite/layout.h); a file
// that is missing is generated, one that is already current fails on the duplicate column.
void migrateDb(std::istream& input);

}  // namespace qm::storage::sqlite
