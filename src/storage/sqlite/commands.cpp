#include "storage/sqlite/commands.h"

#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "ground/log.h"
#include "storage/commands.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/layout.h"

namespace qm::storage::sqlite {
namespace {

constexpr const char* kSchemaFile = "schema.sql";

// Each group's names quoted and comma-separated, the groups joined by semicolons.
std::string describe(const NameCollisions& collisions) {
  std::string text;
  for (const std::vector<std::string>& group : collisions) {
    if (!text.empty()) text += "; ";
    for (size_t i = 0; i < group.size(); ++i) {
      if (i > 0) text += ", ";
      text += boost::json::serialize(boost::json::string(group[i]));
    }
  }
  return text;
}

// The SQLite file database.db.
class SqliteTarget final : public CommandTarget {
 public:
  // Missing is the only state that skips the question: a file whose status cannot be looked
  // up for another reason might hold data.
  bool missing() override {
    struct stat info;
    return stat(processDatabase().path().c_str(), &info) != 0 && errno == ENOENT;
  }
  Status generate() override { return generateDB(); }
  // Brings a file of an earlier layout to the current one (sqlite/layout.h); on a current
  // file this fails on the duplicate column, changing nothing.
  Status migrate() override {
    NameCollisions collisions;
    Status migrated = upgradeToCurrentLayout(processDatabase(), &collisions);
    if (!collisions.empty()) {
      log::fatal(
          "[FATAL] Usernames collide when lowered, so nothing was changed. Rename all but one "
          "of each group, then run migrate_db again:",
          describe(collisions));
    }
    return migrated;
  }
};

}  // namespace

Status generateDB() {
  // Read first: without a script the database file is not even created.
  std::string script;
  Status read = storage::readWholeFile(kSchemaFile, &script);
  if (!read.ok()) return read;
  Status executed = processDatabase().execScript(script);
  if (!executed.ok()) return executed;
  log::write("[INFO] Generated database");
  return Status::Ok();
}

void initDb(std::istream& input) {
  SqliteTarget target;
  storage::initDb(input, target);
}

void migrateDb(std::istream& input) {
  SqliteTarget target;
  storage::migrateDb(input, target);
}

}  // namespace qm::storage::sqlite
