// The layout of database.db: the current one is what schema.sql makes, built into the program
// when it is compiled, so start-up and the upgrade need no schema.sql beside them. Files made
// by earlier versions (tokens in the clear, no unique name index, no `spaces` table, on the
// oldest no legacy password column) are told apart from it and upgraded to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ground/status.h"

namespace qm::storage::sqlite {

class Database;

// The text of schema.sql as it was when this program was built.
std::string_view currentLayoutScript();

// Whether database.db at `path` has an earlier layout: the tables and columns that every
// earlier layout had, but not all of the current one. Creates no file: a missing or empty
// file is no earlier layout, nor is one that cannot be read or whose tables were changed by
// hand (a column renamed, a table gone), which is served as it is.
bool holdsEarlierLayout(const std::string& path);

// Makes the tables and indexes of the current layout that a file of it lacks, having been made
// before they were part of it (the listing's covering index, the failed logins), in one
// transaction. Leaves any other file (missing, empty, earlier, changed by hand, complete) as
// it was.
Status completeIndexes(sqlite::Database& database);

// Usernames that are equal once lowered, one group per lowered name.
using NameCollisions = std::vector<std::vector<std::string>>;

// Brings a file of an earlier layout to the current one in a single transaction, keeping every
// id: tables rebuilt by the current statements, the legacy column added where missing, each
// token replaced by its digest, the `spaces` table filled from the notes. When names collide
// once lowered, fills `collisions` and fails with nothing changed. A file that is not of an
// earlier layout gets the legacy column statement alone, which fails on a current file with
// the duplicate-column error.
Status upgradeToCurrentLayout(sqlite::Database& database, NameCollisions* collisions);

}  // namespace qm::storage::sqlite
