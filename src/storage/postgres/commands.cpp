/*
 * Opens the process pool at startup and runs the database commands through it, each as a SQL text
 * sent on one blocking connection. runCommand() picks the command by name and hands the shared
 * prompt code in storage a PostgresTarget, through which that code reaches this database.
 * openOrExit() has to come first: it makes the pool that the other functions reach through pool().
 */
#include "storage/postgres/commands.h"

#include <string>

#include "ground/log.h"
#include "storage/commands.h"
#include "storage/postgres/pool.h"
#include "storage/postgres/url.h"

namespace qm::storage::postgres {
namespace {

constexpr const char* kSchemaFile = "schema-postgres.sql";

class PostgresTarget final : public CommandTarget {
 public:
  // to_regclass() yields NULL for an unknown table instead of an error, so one query answers: with
  // only notes present its second test is false, and the database does not count as missing.
  bool missing() override {
    bool missing = false;
    Status checked = pool().runHere([&missing](Connection& connection) {
      return connection.queryBool(
          "SELECT to_regclass('users') IS NULL AND to_regclass('notes') IS NULL AND "
          "to_regclass('sessions') IS NULL",
          &missing);
    });
    // A database that cannot be looked into might hold data: ask.
    return checked.ok() && missing;
  }
  Status generate() override { return generateDB(); }
  // The default fills the rows already there, which NOT NULL needs. A second run fails, because
  // the column exists by then.
  Status migrate() override {
    return pool().runHere([](Connection& connection) {
      return connection.execute(
          "ALTER TABLE users ADD COLUMN versionTwoLegacyPassword TEXT NOT NULL DEFAULT 'nil'");
    });
  }
};

}  // namespace

void openOrExit(const std::string& url, size_t connections, std::chrono::milliseconds timeout) {
  ServerName name;
  if (Status valid = checkUrl(url, &name); !valid.ok()) {
    log::fatal("[FATAL] Cannot open database at", log::secondsColon(),
               "DATABASE_URL is not a valid PostgreSQL connection URI (" + describe(name) +
                   "): " + valid.message());
  }
  initPool(url, connections, timeout);
  if (Status opened = pool().open(); !opened.ok()) {
    log::fatal("[FATAL] Cannot open database at", log::secondsColon(), opened.message());
  }
}

Status completeLayout() {
  return pool().runHere([](Connection& connection) {
    bool lacking = false;
    Status status = connection.queryBool(
        "SELECT to_regclass('users') IS NOT NULL AND to_regclass('login_failures') IS NULL",
        &lacking);
    // Returns the failure, or Ok when there is nothing to add: without users the first test is
    // false, so an empty database stays empty.
    if (!status.ok() || !lacking) return status;
    log::write("[INFO] Adding the table login_failures to the database, once");
    // One text, so one transaction; IF NOT EXISTS: another server starting at the same moment
    // may have made it.
    return connection.execute(
        "CREATE TABLE IF NOT EXISTS login_failures ("
        "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text COLLATE \"C\" NOT NULL, "
        "address text COLLATE \"C\" NOT NULL, failed bigint NOT NULL, "
        "pending boolean NOT NULL); "
        "CREATE INDEX IF NOT EXISTS login_failures_address ON login_failures "
        "(address, name, failed); "
        "CREATE INDEX IF NOT EXISTS login_failures_failed ON login_failures (failed)");
  });
}

// A script that cannot be read fails before anything is sent to the server.
Status generateDB() {
  std::string script;
  if (Status read = storage::readWholeFile(kSchemaFile, &script); !read.ok()) return read;
  Status executed =
      pool().runHere([&script](Connection& connection) { return connection.execute(script); });
  if (!executed.ok()) return executed;
  log::write("[INFO] Generated database");
  return Status::Ok();
}

void initDb(std::istream& input) {
  PostgresTarget target;
  storage::initDb(input, target);
}

void migrateDb(std::istream& input) {
  PostgresTarget target;
  storage::migrateDb(input, target);
}

// An unknown command returns false with the input and the database untouched.
bool runCommand(std::string_view command, std::istream& input) {
  if (command == "init_db") {
    initDb(input);
  } else if (command == "migrate_db") {
    migrateDb(input);
  } else {
    return false;
  }
  return true;
}

}  // namespace qm::storage::postgres
