// The database commands on the PostgreSQL database of DATABASE_URL, through the process
// pool (initPool): init_db and migrate_db with the prompts and lines of the SQLite ones
// (copy_db, which moves the SQLite file into it, is storage/copy/copy_db.h). Each ends the
// process with a fatal line (exit status 1) on failure and returns otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "ground/status.h"

namespace qm::storage::postgres {

// Checks `url` and makes the process pool of `connections` connections (0: one per CPU),
// opening each of them now, every wait for the server bounded by `timeout`. A malformed URI
// or a database that cannot be reached ends the process with "[FATAL] Cannot open database
// at", naming host, port and database of each host that was tried and why it failed.
void openOrExit(const std::string& url, size_t connections,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs schema-postgres.sql from the working directory (one transaction).
Status generateDB();
// "Exists" means: any of the tables users, notes and sessions exists.
void initDb(std::istream& input);
void migrateDb(std::istream& input);

// Adds to a database made by an earlier version the tables it lacks (the failed logins), before
// serving. A database without the tables of init_db is left as it is.
Status completeLayout();

// Runs init_db or migrate_db and returns true; false for any other argument.
bool runCommand(std::string_view command, std::istream& input);

}  // namespace qm::storage::postgres
