// The database commands run from the command line: init_db and migrate_db, whichever engine
// they run on (each engine's commands.h gives the target). Both read the operator's one-word
// answer from standard input and end the process with a fatal line (exit status 1) on
// failure; they return normally otherwise.
#pragma once

#include <istream>
#include <string>

#include "ground/status.h"

namespace qm::storage {

// What the two commands need of the database engine they run on.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  // True when there is no database yet: the commands then make it without asking.
  virtual bool missing() = 0;
  // Runs the engine's schema script; logs "[INFO] Generated database" on success.
  virtual Status generate() = 0;
  // Adds users.versionTwoLegacyPassword.
  virtual Status migrate() = 0;
};

void initDb(std::istream& input, CommandTarget& target);
void migrateDb(std::istream& input, CommandTarget& target);

// Reads a whole file of the working directory (a schema script).
Status readWholeFile(const char* path, std::string* out);

}  // namespace qm::storage
