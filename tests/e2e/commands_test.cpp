// init_db and migrate_db end to end: the real binary in a scratch directory with scripted
// standard input, checked by its log lines, exit status and what the database file holds
// afterwards (read with a connection of the test's own).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace qm::test {
namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The messages of a log, each without its "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> messagesOf(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, prefix)) {
      messages.push_back(match[1]);
    } else {
      ADD_FAILURE() << "log line without date and time prefix: " << line;
    }
  }
  return messages;
}

// Every message must match its pattern, in order, with nothing left over. "%T" stands for
// the Unix seconds, which must lie between `from` and now.
void expectMessages(const std::string& log, const std::vector<std::string>& patterns,
                    int64_t from) {
  std::vector<std::string> messages = messagesOf(log);
  ASSERT_EQ(messages.size(), patterns.size()) << log;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string pattern = std::regex_replace(patterns[i], std::regex("%T"), "([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(messages[i], match, std::regex(pattern)))
        << "line " << i + 1 << ": [" << messages[i] << "]\nexpected: " << patterns[i];
    for (size_t group = 1; group < match.size(); ++group) {
      EXPECT_GE(std::stoll(match[group]), from) << messages[i];
      EXPECT_LE(std::stoll(match[group]), nowSeconds()) << messages[i];
    }
  }
}

const std::string kLoaded = R"(\[INFO\] Config loaded at %T)";
const std::string kGenerated = R"(\[INFO\] Generated database)";
const std::string kStopped = R"(\[INFO\] Stopped)";
const std::string kCat = R"(\[:3\] :3)";
const std::string kInitPrompt =
    R"(\[PROMPT\] Proceeding will overwrite the database\. Proceed\? \(y/n\): )";
const std::string kMigratePrompt =
    R"(\[PROMPT\] Proceeding will render the database unusable for older versions of )"
    R"(Quillmere\. Proceed\? \(y/n\): )";
std::string scanFailure(const std::string& error) {
  return R"(\[FATAL\] Unknown while scanning input at %T: )" + error;
}

// A connection of the test's own to the scratch directory's database.db.
class File {
 public:
  explicit File(const ScratchDir& dir) {
    std::string path = (dir.path() / "database.db").string();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  ~File() { sqlite3_close_v2(db_); }

  void run(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }
  // The first column of every row as text ("NULL" for NULL); {"error: ..."} on failure.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }
  std::vector<std::string> tables() {
    return column(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name IN "
        "('users', 'notes', 'sessions') ORDER BY name");
  }
  std::vector<std::string> userColumns() {
    return column("SELECT name FROM pragma_table_info('users')");
  }

 private:
  sqlite3* db_ = nullptr;
};

const std::vector<std::string> kAllTables = {"notes", "sessions", "users"};
const std::vector<std::string> kCurrentUserColumns = {"id", "username", "password", "created",
                                                      "versionTwoLegacyPassword"};

std::string schemaText() {
  std::ifstream file(QUILLMERE_SCHEMA);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A scratch directory with config.ini and schema.sql, as an operator would set it up.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config.ini", configText(freePort()));
    dir_.copySchema();
  }
  RunResult run(const std::string& command, const std::optional<std::string>& input) {
    return runBinary(dir_.path(), {command}, input);
  }
  // An existing database made by the current schema, holding one account to tell whether
  // the schema ran again.
  void makeCurrentDatabase() {
    File file(dir_);
    file.run(schemaText());
    file.run("INSERT INTO users (username, password, created) VALUES ('marker', 'h', '1')");
  }
  bool markerKept() { return File(dir_).column("SELECT username FROM users").size() == 1; }

  ScratchDir dir_;
  int64_t start_ = nowSeconds();
};

TEST_F(CommandsTest, AbsentDatabaseIsGeneratedWithoutAQuestion) {
  for (const char* command : {"init_db", "migrate_db"}) {
    SCOPED_TRACE(command);
    fs::remove(dir_.path() / "database.db");
    // Input is there but must not be read: no prompt, nothing stopped.
    RunResult result = run(command, "n\n");
    EXPECT_EQ(result.exitStatus, 0) << result.log;
    expectMessages(result.log, {kLoaded, kGenerated}, start_);
    File file(dir_);
    EXPECT_EQ(file.tables(), kAllTables);
    EXPECT_EQ(file.userColumns(), kCurrentUserColumns);
    file.run("INSERT INTO users (username, password, created) VALUES ('a', 'h', '1')");
    EXPECT_EQ(file.column("SELECT versionTwoLegacyPassword FROM users"),
              std::vector<std::string>{"nil"});
  }
}

TEST_F(CommandsTest, MissingSchemaStopsBeforeTheFileIsCreated) {
  fs::remove(dir_.path() / "schema.sql");
  for (const char* command : {"init_db", "migrate_db"}) {
    SCOPED_TRACE(command);
    RunResult result = run(command, std::nullopt);
    EXPECT_EQ(result.exitStatus, 1) << result.log;
    expectMessages(
        result.log,
        {kLoaded, R"(\[FATAL\] Unknown while generating database at %T: .*schema\.sql.*)"}, start_);
    EXPECT_FALSE(dir_.exists("database.db"));
  }
}

TEST_F(CommandsTest, InitDbOnAnExistingFileFollowsTheAnswer) {
  enum class Outcome { kOverwritten, kKept, kScanFailed };
  struct Case {
    std::optional<std::string> input;
    Outcome outcome;
    std::string lastLine;
  };
  const Case cases[] = {
      {"y\n", Outcome::kOverwritten, kGenerated},
      {"Y\n", Outcome::kOverwritten, kGenerated},
      {"  y  \n", Outcome::kOverwritten, kGenerated},
      {"\ty\t\r\n", Outcome::kOverwritten, kGenerated},
      {"y", Outcome::kOverwritten, kGenerated},  // input ends right after the word
      {"y\nsecond line ignored\n", Outcome::kOverwritten, kGenerated},
      {"n\n", Outcome::kKept, kStopped},
      {"N\n", Outcome::kKept, kStopped},
      {"yes\n", Outcome::kKept, kStopped},
      {"x\n", Outcome::kKept, kStopped},
      {":3\n", Outcome::kKept, kCat},
      {"  :3 \n", Outcome::kKept, kCat},
      {"\n", Outcome::kScanFailed, scanFailure("unexpected newline")},
      {"   \n", Outcome::kScanFailed, scanFailure("unexpected newline")},
      {"\ny\n", Outcome::kScanFailed, scanFailure("unexpected newline")},
      {"y y\n", Outcome::kScanFailed, scanFailure("expected newline")},
      {"", Outcome::kScanFailed, scanFailure("EOF")},
      {"   ", Outcome::kScanFailed, scanFailure("EOF")},
      {std::nullopt, Outcome::kScanFailed, scanFailure("EOF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input [" + c.input.value_or("<none>") + "]");
    fs::remove(dir_.path() / "database.db");
    makeCurrentDatabase();
    RunResult result = run("init_db", c.input);
    EXPECT_EQ(result.exitStatus, c.outcome == Outcome::kScanFailed ? 1 : 0) << result.log;
    expectMessages(result.log, {kLoaded, kInitPrompt, c.lastLine}, start_);
    EXPECT_EQ(markerKept(), c.outcome != Outcome::kOverwritten);
    EXPECT_EQ(File(dir_).tables(), kAllTables);
  }
}

// The schema runs as one transaction: when a statement fails half-way, the tables it had
// already dropped come back with their rows.
TEST_F(CommandsTest, FailedOverwriteLeavesTheFileAsItWas) {
  makeCurrentDatabase();
  {
    // A table holding the name of the schema's last index, so the script fails after it
    // has dropped and re-created all three tables.
    File file(dir_);
    file.run(
        "DROP INDEX sessions_id; CREATE TABLE sessions_id (x); "
        "INSERT INTO notes (creator, title) VALUES (1, 't')");
  }
  RunResult result = run("init_db", "y\n");
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  expectMessages(result.log,
                 {kLoaded, kInitPrompt,
                  R"(\[FATAL\] Unknown while generating database at %T: .*sessions_id.*)"},
                 start_);
  EXPECT_TRUE(markerKept());
  EXPECT_EQ(File(dir_).column("SELECT title FROM notes"), std::vector<std::string>{"t"});
}

// A file from before the legacy password column: users without versionTwoLegacyPassword.
class MigrationTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    File file(dir_);
    file.run(
        "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, password TEXT, created "
        "TEXT);"
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, creator INTEGER, created TEXT, edited "
        "TEXT, title TEXT, content TEXT);"
        "CREATE TABLE sessions (sessionid INTEGER PRIMARY KEY, session TEXT, id INTEGER, "
        "device TEXT);"
        "INSERT INTO users (username, password, created) VALUES ('alice', 'h1', '1'), "
        "('bob', 'h2', '2');");
  }
  const std::vector<std::string> kOldUserColumns = {"id", "username", "password", "created"};
};

TEST_F(MigrationTest, AnsweredYesAddsTheColumnSilently) {
  RunResult result = run("migrate_db", "y\n");
  EXPECT_EQ(result.exitStatus, 0) << result.log;
  expectMessages(result.log, {kLoaded, kMigratePrompt}, start_);
  File file(dir_);
  EXPECT_EQ(file.userColumns(), kCurrentUserColumns);
  EXPECT_EQ(file.column("SELECT versionTwoLegacyPassword FROM users ORDER BY id"),
            (std::vector<std::string>{"nil", "nil"}));
  EXPECT_EQ(file.column("SELECT username FROM users ORDER BY id"),
            (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(MigrationTest, OtherAnswersChangeNothing) {
  struct Case {
    std::optional<std::string> input;
    int exitStatus;
    std::string lastLine;
  };
  const Case cases[] = {
      {"n\n", 0, kStopped},
      {"yes\n", 0, kStopped},
      {":3\n", 0, kCat},
      {"\n", 1, scanFailure("unexpected newline")},
      {"y y\n", 1, scanFailure("expected newline")},
      {std::nullopt, 1, scanFailure("EOF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input [" + c.input.value_or("<none>") + "]");
    RunResult result = run("migrate_db", c.input);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.log;
    expectMessages(result.log, {kLoaded, kMigratePrompt, c.lastLine}, start_);
    EXPECT_EQ(File(dir_).userColumns(), kOldUserColumns);
  }
}

TEST_F(MigrationTest, SecondMigrationFailsOnTheDuplicateColumn) {
  ASSERT_EQ(run("migrate_db", "Y\n").exitStatus, 0);
  RunResult again = run("migrate_db", "y\n");
  EXPECT_EQ(again.exitStatus, 1) << again.log;
  expectMessages(again.log,
                 {kLoaded, kMigratePrompt,
                  R"(\[FATAL\] Unknown while migrating database at %T: )"
                  R"(duplicate column name: versionTwoLegacyPassword)"},
                 start_);
  EXPECT_EQ(File(dir_).userColumns(), kCurrentUserColumns);
}

}  // namespace
}  // namespace qm::test
