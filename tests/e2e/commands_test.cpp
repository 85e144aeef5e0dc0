// init_db and migrate_db end to end: the real binary in a scratch directory with scripted
// standard input, checked by its log lines, exit status and what the database file holds
// afterwards (read with a connection of the test's own). An upgraded file is then served by
// the real server to the sessions it held before.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "earlier_layout.h"
#include "harness.h"

namespace qm::test {
namespace {

// Drives the two database commands against files the tests prepare themselves and compares log,
// exit status and file contents with what each case expects. A fixture or the test body arranges
// the directory, the binary runs in it, expectMessages checks the whole log, and a File reads the
// outcome back, as single columns or as a dump compared before and after. The upgrade test first
// works out from the earlier file what the server should report, then migrates and asks the
// restarted server for the same figures. File connections live in short scopes or temporaries, so
// they are closed whenever a command runs.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every message must match its pattern, in order, with nothing left over. "%T" stands for
// the Unix seconds, which must lie between `from` and now.
void expectMessages(const std::string& log, const std::vector<std::string>& patterns,
                    int64_t from) {
  std::vector<std::string> messages = messagesOf(log);
  // The counts must agree before the loop indexes both vectors by the same i. This is also what
  // proves that a command printed nothing further, since a surplus line fails here.
  ASSERT_EQ(messages.size(), patterns.size()) << log;
  for (size_t i = 0; i < patterns.size(); ++i) {
    // Each %T becomes a capture group, and the loop below reads every group as a time. A pattern
    // must therefore escape its literal parentheses, as the prompts do with \(y/n\), and may not
    // hold a group of its own.
    std::string pattern = std::regex_replace(patterns[i], std::regex("%T"), "([0-9]+)");
    std::smatch match;
    // regex_match needs the whole line to fit, so a pattern that allows extra text has to say so
    // with .* at its ends. The match keeps iterators into messages[i], which outlives it.
    ASSERT_TRUE(std::regex_match(messages[i], match, std::regex(pattern)))
        << "line " << i + 1 << ": [" << messages[i] << "]\nexpected: " << patterns[i];
    for (size_t group = 1; group < match.size(); ++group) {
      // Both bounds are inclusive because times are cut to whole seconds: a command that runs
      // within the second in which `from` was taken logs exactly that value.
      EXPECT_GE(std::stoll(match[group]), from) << messages[i];
      EXPECT_LE(std::stoll(match[group]), nowSeconds()) << messages[i];
    }
  }
}

// The outermost parentheses in these constants belong to the raw string syntax and are not regex
// groups. Square brackets are escaped because they would otherwise open a character class.
const std::string kLoaded = R"(\[INFO\] Config loaded at %T)";
const std::string kGenerated = R"(\[INFO\] Generated database)";
const std::string kStopped = R"(\[INFO\] Stopped)";
const std::string kCat = R"(\[:3\] :3)";
const std::string kInitPrompt =
    R"(\[PROMPT\] Proceeding will overwrite the database\. Proceed\? \(y/n\): )";
const std::string kMigratePrompt =
    R"(\[PROMPT\] Proceeding will render the database unusable for older versions of )"
    R"(Quillmere\. Proceed\? \(y/n\): )";
// The error text goes into the pattern unescaped, so it must be free of regex metacharacters or be
// meant as a regex.
std::string scanFailure(const std::string& error) {
  return R"(\[FATAL\] Unknown while scanning input at %T: )" + error;
}

// A connection of the test's own to the scratch directory's database.db.
class File {
 public:
  explicit File(const ScratchDir& dir) {
    std::string path = (dir.path() / "database.db").string();
    // The create flag lets a File build a database from nothing, as makeCurrentDatabase,
    // MigrationTest and freshSchema need. It also means that a missing file shows up as an empty
    // database and not as a failed open.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  // SQLite usually hands out a handle even when opening fails, and it has to be closed too;
  // closing a null handle does nothing.
  ~File() { sqlite3_close_v2(db_); }

  void run(const std::string& sql) {
    char* error = nullptr;
    // sqlite3_exec runs all statements in the string one after the other and stops at the first
    // that fails, so a whole schema or several inserts can go through one call.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    // The message is allocated by SQLite and must go back through its own free function, which
    // accepts the null left by a successful call.
    sqlite3_free(error);
  }
  // Every row with every column as text ("NULL" for NULL); {{"error: ..."}} on failure.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of `sql` is compiled, as the tail pointer is not asked for. On an
    // error SQLite leaves the statement null, so the early return has nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return {{std::string("error: ") + sqlite3_errmsg(db_)}};
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        // The length is asked for after sqlite3_column_text, which may convert the value first, so
        // it counts the bytes of the text form: an integer 12 gives "12" with length 2. Passing
        // the length also keeps any zero byte inside the value.
        row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                            static_cast<size_t>(sqlite3_column_bytes(statement, i)))
                              : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }
  // The first column of every row as text ("NULL" for NULL); {"error: ..."} on failure.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    // front() is valid for each row: a SELECT yields at least one column, and the error row from
    // rows() holds one string.
    for (std::vector<std::string>& row : rows(sql)) values.push_back(std::move(row.front()));
    return values;
  }
  // Every entry of the schema: type, name, table and statement.
  std::vector<std::vector<std::string>> schema() {
    // Sorting by name makes the result independent of the order in which the entries were created.
    // The root page is left out, since it may differ between files of the same layout.
    return rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name");
  }
  // The schema and every row of every table: files with equal dumps hold the same.
  std::vector<std::vector<std::string>> dump() {
    std::vector<std::vector<std::string>> all = schema();
    for (const std::string& table :
         column("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
      // The heading row ties the rows that follow to their table, so equal rows under another
      // table would not compare as equal.
      all.push_back({"rows of " + table});
      for (std::vector<std::string>& row : rows("SELECT * FROM \"" + table + "\" ORDER BY rowid")) {
        all.push_back(std::move(row));
      }
    }
    return all;
  }
  std::vector<std::string> tables() {
    // Restricting the names keeps SQLite's internal tables and any extra ones out of the answer.
    // The order is alphabetical, as in kAllTables, because vectors compare by position.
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
// Listed in table order, with the legacy column last: a migration that put the column elsewhere
// would fail the comparison with userColumns().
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
  // Each test gets its own fixture object and so its own directory. No database.db is made here;
  // tests that need one create it themselves.
  void SetUp() override {
    QM_SQLITE_ONLY("the commands on the file database.db");
    dir_.write("config.ini", configText(freePort()));
    dir_.copySchema();
  }
  // No input (nullopt) and empty input are passed on as different things, though the init_db cases
  // expect both to end in the EOF failure.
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
  // Running the schema drops and re-creates users, so after an overwrite the count is 0, while an
  // untouched file still has the one marker row.
  bool markerKept() { return File(dir_).column("SELECT username FROM users").size() == 1; }

  ScratchDir dir_;
  // Set while the fixture is constructed, before SetUp and before any command, so it is a lower
  // bound for every time the test finds in a log.
  int64_t start_ = nowSeconds();
};

TEST_F(CommandsTest, AbsentDatabaseIsGeneratedWithoutAQuestion) {
  for (const char* command : {"init_db", "migrate_db"}) {
    SCOPED_TRACE(command);
    // Removing a file that is not there is no error, so the first pass is fine; the second pass
    // needs it to get rid of the database that init_db has just made.
    fs::remove(dir_.path() / "database.db");
    // Input is there but must not be read: no prompt, nothing stopped.
    RunResult result = run(command, "n\n");
    EXPECT_EQ(result.exitStatus, 0) << result.log;
    expectMessages(result.log, {kLoaded, kGenerated}, start_);
    File file(dir_);
    EXPECT_EQ(file.tables(), kAllTables);
    EXPECT_EQ(file.userColumns(), kCurrentUserColumns);
    // The insert leaves out versionTwoLegacyPassword, so the next check sees the column's default.
    // It must be the text nil; an SQL NULL would read as "NULL".
    file.run("INSERT INTO users (username, password, created) VALUES ('a', 'h', '1')");
    EXPECT_EQ(file.column("SELECT versionTwoLegacyPassword FROM users"),
              std::vector<std::string>{"nil"});
  }
}

TEST_F(CommandsTest, MissingSchemaStopsBeforeTheFileIsCreated) {
  fs::remove(dir_.path() / "schema.sql");
  for (const char* command : {"init_db", "migrate_db"}) {
    SCOPED_TRACE(command);
    // No input is supplied because no question is expected: with the database absent, both
    // commands go straight to generating it.
    RunResult result = run(command, std::nullopt);
    EXPECT_EQ(result.exitStatus, 1) << result.log;
    expectMessages(
        result.log,
        {kLoaded, R"(\[FATAL\] Unknown while generating database at %T: .*schema\.sql.*)"}, start_);
    // This matters for the second pass as well: if init_db left a file behind, migrate_db would
    // find an existing database and ask its question.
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
  // The answer is a single word with blanks around it ignored, and only y in either case
  // overwrites; "yes" is just another word and keeps the file. An empty line and ended input fail
  // differently: "   \n" gives "unexpected newline", "   " gives "EOF". In "\ny\n" the first
  // newline already decides, so the y is not reached.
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
    // Every case starts from a new file with one marker row, whatever the case before it did to
    // the old one.
    fs::remove(dir_.path() / "database.db");
    makeCurrentDatabase();
    RunResult result = run("init_db", c.input);
    // Declining is a normal end with status 0, also for the :3 answer. Only an answer that could
    // not be read gives 1.
    EXPECT_EQ(result.exitStatus, c.outcome == Outcome::kScanFailed ? 1 : 0) << result.log;
    expectMessages(result.log, {kLoaded, kInitPrompt, c.lastLine}, start_);
    // The marker must survive a refused answer and an unreadable one alike, so a scan failure may
    // not touch the file.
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
    // SQLite keeps tables and indexes in one namespace, so creating the index sessions_id fails
    // while a table has that name. The note gives a second table a row whose return can be
    // checked.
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
  // Together with the marker this shows that rows came back in two tables, and not only in the one
  // the script drops first.
  EXPECT_EQ(File(dir_).column("SELECT title FROM notes"), std::vector<std::string>{"t"});
}

// A file from before the legacy password column: users without versionTwoLegacyPassword.
class MigrationTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // A skip inside the base SetUp returns from that function only. Without this check the rest
    // would still run and build a SQLite file for a skipped test.
    if (IsSkipped()) return;
    File file(dir_);
    // Two accounts are enough to show that the migration fills the new column in every existing
    // row and keeps the names in their order.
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
  // Two patterns mean that nothing may follow the prompt: a successful migration logs no closing
  // line, unlike init_db with its "Generated database".
  expectMessages(result.log, {kLoaded, kMigratePrompt}, start_);
  File file(dir_);
  EXPECT_EQ(file.userColumns(), kCurrentUserColumns);
  // The extra parentheses around the expected vector keep the preprocessor from taking the comma
  // between its elements as a separator of macro arguments.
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
    // The file is not rebuilt between cases. Each answer must leave it unchanged, so the next case
    // finds the old layout again and gets the same prompt.
    RunResult result = run("migrate_db", c.input);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.log;
    expectMessages(result.log, {kLoaded, kMigratePrompt, c.lastLine}, start_);
    EXPECT_EQ(File(dir_).userColumns(), kOldUserColumns);
  }
}

TEST_F(MigrationTest, SecondMigrationFailsOnTheDuplicateColumn) {
  // An assertion, because the rest only makes sense on a migrated file: had the first run failed,
  // the second would have no duplicate column to stop on.
  ASSERT_EQ(run("migrate_db", "Y\n").exitStatus, 0);
  RunResult again = run("migrate_db", "y\n");
  EXPECT_EQ(again.exitStatus, 1) << again.log;
  // The question is asked even though the column is already there; the clash shows only once the
  // answer is y and the migration runs.
  expectMessages(again.log,
                 {kLoaded, kMigratePrompt,
                  R"(\[FATAL\] Unknown while migrating database at %T: )"
                  R"(duplicate column name: versionTwoLegacyPassword)"},
                 start_);
  EXPECT_EQ(File(dir_).userColumns(), kCurrentUserColumns);
}

// A file that is already current is not rebuilt: the column statement fails on it as it
// always has, and nothing in the file changes.
TEST_F(CommandsTest, MigrationOfACurrentFileFailsOnTheDuplicateColumnAndChangesNothing) {
  makeCurrentDatabase();
  // Adds a note and a session beside the marker account, so the dump compares real rows in all
  // three tables. The session column gets the SHA-256 of a token, the form the current layout
  // stores.
  File(dir_).run(
      "INSERT INTO notes (creator, created, edited, title, content) VALUES (1, '1', '1', 't', "
      "'c'); INSERT INTO sessions (session, id, device) VALUES ('" +
      sha256Hex(fixtureToken(9)) + "', 1, 'd')");
  const auto before = File(dir_).dump();
  RunResult result = run("migrate_db", "y\n");
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  expectMessages(result.log,
                 {kLoaded, kMigratePrompt,
                  R"(\[FATAL\] Unknown while migrating database at %T: )"
                  R"(duplicate column name: versionTwoLegacyPassword)"},
                 start_);
  EXPECT_EQ(File(dir_).dump(), before);
}

// An upgrade that cannot keep everything stops with a line that says why and leaves the file
// as it was, also when it fails half-way through.
TEST_F(CommandsTest, UpgradeThatCannotKeepEverythingChangesNothing) {
  // Groups are separated by semicolons and the names within one by commas. The added user carol2
  // collides with nobody and must not appear, as the pattern has to match the whole line.
  const std::string collide =
      R"(\[FATAL\] Usernames collide when lowered, so nothing was changed\. )"
      R"(Rename all but one of each group, then run migrate_db again: )"
      R"("alice", "ALICE"; "Bob", "bob")";
  struct Case {
    const char* name;
    EarlierLayout layout;
    std::vector<std::string> extraUsers;
    std::string change;  // made to the earlier file before the upgrade
    std::string fatal;
  };
  const Case cases[] = {
      // The unique name index cannot be made over names that are equal once lowered.
      {"colliding names",
       EarlierLayout::kWithoutLegacyColumn,
       {"ALICE", "bob", "carol2"},
       "",
       collide},
      {"colliding names, legacy column",
       EarlierLayout::kWithLegacyColumn,
       {"ALICE", "bob", "carol2"},
       "",
       collide},
      {"a column of its own",
       EarlierLayout::kWithLegacyColumn,
       {},
       "ALTER TABLE notes ADD COLUMN colour TEXT",
       R"(\[FATAL\] Unknown while migrating database at %T: the column notes\.colour is not )"
       R"(part of any layout and would be lost; nothing was changed)"},
      // Fails when the last table is copied, after the others were rebuilt.
      {"a session without token",
       EarlierLayout::kWithoutLegacyColumn,
       {},
       "UPDATE sessions SET session = NULL WHERE sessionid = 3",
       R"(\[FATAL\] Unknown while migrating database at %T: NOT NULL constraint failed: )"
       R"(sessions\.session)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "database.db");
    writeEarlierDatabase(dir_.path(), c.layout, c.extraUsers);
    // The change is made before the dump is taken, so it counts as part of the state that the
    // failed upgrade has to preserve.
    if (!c.change.empty()) File(dir_).run(c.change);
    const auto before = File(dir_).dump();
    RunResult result = run("migrate_db", "y\n");
    EXPECT_EQ(result.exitStatus, 1) << result.log;
    expectMessages(result.log, {kLoaded, kMigratePrompt, c.fatal}, start_);
    // Comparing schema and rows of every table also catches a half-finished rebuild, such as a
    // leftover temporary table or a new index.
    EXPECT_EQ(File(dir_).dump(), before);
  }
}

// Runs the schema through the test's own connection, giving a reference that does not depend on
// the binary. The File is declared after the directory and so is closed before the directory
// object is destroyed.
std::vector<std::vector<std::string>> freshSchema() {
  ScratchDir fresh;
  File file(fresh);
  file.run(schemaText());
  return file.schema();
}

// extraMembers is ready-made JSON and is inserted as it stands: token t with "noteId":6 gives
// {"secretKey":"t","noteId":6}. Strings in it must already be quoted and escaped.
std::string keyBody(const std::string& token, const std::string& extraMembers = "") {
  return "{\"secretKey\":" + jsonString(token) + (extraMembers.empty() ? "" : ",") + extraMembers +
         "}";
}

boost::json::value parsed(const HttpResponse& response) {
  boost::system::error_code ec;
  // The overload with an error code does not throw; malformed text gives a null value and a
  // recorded failure that shows the body.
  boost::json::value value = boost::json::parse(response.body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << response.body;
  return value;
}

// What the server showed an account before the upgrade, computed from the earlier file.
struct AccountView {
  boost::json::value info;     // the /api/userinfo reply
  boost::json::value listing;  // the /api/listnotes reply
};

// Has to run before migrate_db, so that the expected figures come from the earlier rows and not
// from the upgraded ones.
std::map<int64_t, AccountView> accountViews(File& file, long long maxStorage) {
  std::map<int64_t, AccountView> views;
  for (const auto& user : file.rows("SELECT id, username, created FROM users ORDER BY id")) {
    const std::string& id = user[0];
    boost::json::object info;
    info["created"] = user[2];
    info["id"] = std::stoll(id);
    info["notecount"] =
        std::stoll(file.column("SELECT COUNT(*) FROM notes WHERE creator = " + id).front());
    info["storagemax"] = maxStorage;
    // SUM over no rows is NULL, which would reach std::stoll as the text "NULL" and throw;
    // COALESCE makes it 0 for an account without notes. LENGTH counts characters of text, not
    // bytes.
    info["storageused"] = std::stoll(
        file.column("SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) FROM notes "
                    "WHERE creator = " +
                    id)
            .front());
    info["username"] = user[1];
    boost::json::array listing;
    // JSON arrays compare by position, so the descending ids state that the server must list the
    // newest note first. The members of an object may come in any order.
    for (const auto& note :
         file.rows("SELECT id, title FROM notes WHERE creator = " + id + " ORDER BY id DESC")) {
      listing.push_back(boost::json::object{{"id", std::stoll(note[0])}, {"title", note[1]}});
    }
    views[std::stoll(id)] = {info, listing};
  }
  return views;
}

class UpgradeTest : public ::testing::TestWithParam<EarlierLayout> {
 protected:
  void SetUp() override { QM_SQLITE_ONLY("database.db files of earlier layouts"); }
};

// migrate_db brings the earlier file to the current layout with every row and id kept, and
// the real server then serves the sessions of before with the figures of before.
TEST_P(UpgradeTest, EarlierSessionsGoOnWithTheirFigures) {
  const EarlierLayout layout = GetParam();
  TestServer::Options options;
  options.initDatabase = false;
  TestServer server(options);
  // The server is created for its directory and configuration, then stopped before the earlier
  // file is written there.
  server.stop();
  const ScratchDir& dir = server.dir();
  const EarlierContent content = writeEarlierDatabase(dir.path(), layout);

  std::map<int64_t, AccountView> views;
  std::vector<std::vector<std::string>> users, notes, sessions;
  {
    File file(dir);
    views = accountViews(file, options.maxStorage);
    // The legacy column is left out because not every earlier layout has it. The session text is
    // left out further down because the upgrade replaces it; the digests are checked separately.
    users = file.rows("SELECT id, username, password, created FROM users ORDER BY id");
    notes = file.rows("SELECT * FROM notes ORDER BY id");
    sessions = file.rows("SELECT sessionid, id, device FROM sessions ORDER BY sessionid");
  }
  ASSERT_EQ(views.size(), 3u);

  const int64_t start = nowSeconds();
  RunResult result = runBinary(dir.path(), {"migrate_db"}, "y\n");
  EXPECT_EQ(result.exitStatus, 0) << result.log;
  expectMessages(result.log, {kLoaded, kMigratePrompt}, start);
  {
    File file(dir);
    EXPECT_EQ(file.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Compares the stored text of every statement with a freshly made file, so the upgraded tables
    // must be defined exactly as in schema.sql, not merely have the same columns.
    EXPECT_EQ(file.schema(), freshSchema());
    EXPECT_EQ(file.rows("SELECT id, username, password, created FROM users ORDER BY id"), users);
    // Where the column is new, all three accounts get nil. Where it existed, the second account's
    // hash must be carried over and not reset to the default.
    EXPECT_EQ(file.column("SELECT versionTwoLegacyPassword FROM users ORDER BY id"),
              layout == EarlierLayout::kWithoutLegacyColumn
                  ? (std::vector<std::string>{"nil", "nil", "nil"})
                  : (std::vector<std::string>{"nil", "scrypt:32768:8:1$saltL$dd", "nil"}));
    EXPECT_EQ(file.rows("SELECT * FROM notes ORDER BY id"), notes);
    EXPECT_EQ(file.rows("SELECT sessionid, id, device FROM sessions ORDER BY sessionid"), sessions);
    std::vector<std::string> digests;
    for (const EarlierSession& session : content.sessions) {
      digests.push_back(sha256Hex(session.token));
    }
    // The upgraded file holds only the SHA-256 of each token, in session order, yet the requests
    // below send the original tokens and must still be accepted.
    EXPECT_EQ(file.column("SELECT session FROM sessions ORDER BY sessionid"), digests);
  }

  server.restart();
  for (const EarlierSession& session : content.sessions) {
    SCOPED_TRACE("session " + std::to_string(session.sessionId));
    HttpResponse info = server.post("/api/userinfo", keyBody(session.token));
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(parsed(info), views[session.userId].info);
    HttpResponse listing = server.post("/api/listnotes", keyBody(session.token));
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_EQ(parsed(listing), views[session.userId].listing);
    HttpResponse list = server.post("/api/sessions/list", keyBody(session.token));
    ASSERT_EQ(list.status, 200) << list.body;
    const boost::json::value listed = parsed(list);
    // The list must hold the sessions of the asking account and no others, so the expected size is
    // the number of earlier sessions with the same user id.
    ASSERT_EQ(listed.as_array().size(),
              static_cast<size_t>(std::count_if(
                  content.sessions.begin(), content.sessions.end(),
                  [&](const EarlierSession& other) { return other.userId == session.userId; })))
        << list.body;
    for (const boost::json::value& entry : listed.as_array()) {
      const boost::json::object& one = entry.as_object();
      // The flag must be true on the session whose token made the request and false on the
      // account's others.
      EXPECT_EQ(one.at("thisSession").as_bool(),
                one.at("id").to_number<int64_t>() == session.sessionId)
          << list.body;
    }
  }

  // Ids are never given out twice: alice's newest note removed, the next one gets a new id,
  // and the account's storage follows both.
  const std::string& alice = content.sessions.front().token;
  ASSERT_EQ(server.post("/api/removenote", keyBody(alice, "\"noteId\":6")).status, 200);
  ASSERT_EQ(server.post("/api/newnote", keyBody(alice, "\"noteName\":\"after\"")).status, 200);
  boost::json::value listing = parsed(server.post("/api/listnotes", keyBody(alice)));
  // The listing is newest first, so front() is the note just made. Reusing the freed id would give
  // 6; expected is 7, or 10 for kWithoutSpaces, where the numbering goes on from a higher value.
  EXPECT_EQ(listing.as_array().front().as_object().at("id").to_number<int64_t>(),
            layout == EarlierLayout::kWithoutSpaces ? 10 : 7)
      << listing;
  const int64_t storageBefore = views[1].info.as_object().at("storageused").to_number<int64_t>();
  // The removed note counted 18 characters of title and content and the new one counts 5 with no
  // content, so the account must end at its earlier figure minus 13.
  EXPECT_EQ(parsed(server.post("/api/userinfo", keyBody(alice)))
                .as_object()
                .at("storageused")
                .to_number<int64_t>(),
            storageBefore - static_cast<int64_t>(std::string("shoppingmilk, eggs").size()) +
                static_cast<int64_t>(std::string("after").size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, UpgradeTest,
                         testing::Values(EarlierLayout::kWithoutLegacyColumn,
                                         EarlierLayout::kWithLegacyColumn,
                                         EarlierLayout::kWithoutSpaces),
                         [](const testing::TestParamInfo<EarlierLayout>& info) {
                           // GoogleTest puts this text into the test's name, so nameOf must give a
                           // distinct name of letters, digits or underscores for each layout.
                           return std::string(nameOf(info.param));
                         });

}  // namespace
}  // namespace qm::test
