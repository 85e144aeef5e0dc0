// init_db, migrate_db and copy_db on PostgreSQL end to end: the real binary with
// CONFIG.DATABASE_URL naming a fresh database, checked by its log lines, exit status and what
// the database holds afterwards (read through connections of the test's own).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "postgres_support.h"

namespace qm::test {
namespace {

// Every message matches its pattern, in order, with nothing left over.
void expectMessages(const std::string& log, const std::vector<std::string>& patterns) {
  std::vector<std::string> messages = messagesOf(log);
  // An ASSERT returns from this helper alone: a wrong number of lines ends the comparison before
  // messages[i] could run past the end, but the calling test goes on.
  ASSERT_EQ(messages.size(), patterns.size()) << log;
  for (size_t i = 0; i < patterns.size(); ++i) {
    // regex_match needs the pattern to cover the whole message, so brackets and dots are escaped
    // and an open end has to be spelled out as .+ or .*.
    EXPECT_TRUE(std::regex_match(messages[i], std::regex(patterns[i])))
        << "line " << i + 1 << ": [" << messages[i] << "]\nexpected: " << patterns[i];
  }
}

const std::string kLoaded = R"(\[INFO\] Config loaded at [0-9]+)";
const std::string kGenerated = R"(\[INFO\] Generated database)";
const std::string kInitPrompt =
    R"(\[PROMPT\] Proceeding will overwrite the database\. Proceed\? \(y/n\): )";
const std::string kMigratePrompt =
    R"(\[PROMPT\] Proceeding will render the database unusable for older versions of )"
    R"(Quillmere\. Proceed\? \(y/n\): )";

// A working directory with config.ini, both schema scripts, and the settings pointing at a
// fresh PostgreSQL database.
struct Workplace {
  ScratchDir dir;
  FreshDatabase database;
  Workplace() {
    dir.write("config.ini", configText(freePort()));
    dir.copySchema();
    dir.write("schema-postgres.sql", readFileText(postgresSchemaPath()));
  }
  static std::string readFileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Runs one command in this directory against this database. The input is what the command reads
  // as the answer to its prompt; two minutes leave room for copying tens of thousands of notes.
  RunResult run(const std::string& command, std::optional<std::string> input = std::nullopt) {
    return runBinary(dir.path(), {command}, input, {{"CONFIG.DATABASE_URL", database.url()}},
                     std::chrono::seconds(120));
  }
  std::vector<std::string> tables() const {
    std::vector<std::string> names;
    for (const PgRow& row : database.rows("SELECT tablename FROM pg_tables WHERE schemaname = "
                                          "'public' ORDER BY tablename")) {
      names.push_back(*row[0]);
    }
    return names;
  }
};

// In the order of tables(), which sorts by name: the lists are compared as they stand, so a table
// added to the schema has to be put in at its sorted place.
const std::vector<std::string> kAllTables = {
    "login_failures",     "notes",        "notes_search_pending",
    "notes_search_words", "search_state", "search_vocab",
    "sessions",           "spaces",       "users"};

TEST(PostgresCommands, InitDbMakesTheTablesOfAnEmptyDatabaseWithoutAsking) {
  Workplace place;
  RunResult result = place.run("init_db", "");
  EXPECT_EQ(result.exitStatus, 0) << result.log;
  expectMessages(result.log, {kLoaded, kGenerated});
  EXPECT_EQ(place.tables(), kAllTables);
  // The SQLite file is neither needed nor made.
  EXPECT_FALSE(place.dir.exists("database.db"));
}

struct AnswerCase {
  // Becomes the end of the test's name, so it must be unique among the cases and free of blanks
  // and punctuation.
  const char* name;
  std::string input;
  std::vector<std::string> after;  // lines after the prompt
  bool regenerated;
};

// googletest finds this by argument type and prints the case's name in its output instead of the
// raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class PostgresInitDbAsks : public testing::TestWithParam<AnswerCase> {};

TEST_P(PostgresInitDbAsks, WhenTheTablesExist) {
  Workplace place;
  place.database.createTables();
  // One account as a marker: its count afterwards tells whether the tables were made anew, 0 if so
  // and 1 if they were left alone.
  place.database.exec(
      "INSERT INTO users (username, lowerusername, password, created) VALUES ('a', 'a', 'h', "
      "'1')");
  RunResult result = place.run("init_db", GetParam().input);
  std::vector<std::string> lines = {kLoaded, kInitPrompt};
  lines.insert(lines.end(), GetParam().after.begin(), GetParam().after.end());
  expectMessages(result.log, lines);
  // The status follows from the last expected line. The prefix is compared with the pattern's
  // text, not the message, hence the escaped bracket; after must therefore hold at least one line.
  EXPECT_EQ(result.exitStatus, GetParam().after.back().starts_with(R"(\[FATAL)") ? 1 : 0);
  EXPECT_EQ(place.database.rows("SELECT count(*) FROM users")[0][0],
            GetParam().regenerated ? "0" : "1");
}

// Blanks around the answer and its case do not matter, so " Y " is a yes. Two words are a scanning
// error with status 1, not a yes, and of these answers just the yes clears the account.
INSTANTIATE_TEST_SUITE_P(
    Answers, PostgresInitDbAsks,
    testing::Values(AnswerCase{"Yes", " Y \n", {kGenerated}, true},
                    AnswerCase{"No", "n\n", {R"(\[INFO\] Stopped)"}, false},
                    AnswerCase{"Cat", ":3\n", {R"(\[:3\] :3)"}, false},
                    AnswerCase{"TwoWords",
                               "y y\n",
                               {R"(\[FATAL\] Unknown while scanning input at [0-9]+: .+)"},
                               false}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(PostgresCommands, InitDbWithoutItsScriptFailsAndMakesNothing) {
  Workplace place;
  std::filesystem::remove(place.dir.path() / "schema-postgres.sql");
  RunResult result = place.run("init_db", "");
  EXPECT_EQ(result.exitStatus, 1);
  expectMessages(result.log,
                 {kLoaded, R"(\[FATAL\] Unknown while generating database at [0-9]+: open )"
                           R"(schema-postgres\.sql: No such file or directory)"});
  EXPECT_TRUE(place.tables().empty());
}

TEST(PostgresCommands, AFailingScriptLeavesNothingBehind) {
  Workplace place;
  // The last statement before COMMIT fails: everything before it is rolled back with it.
  std::string script = Workplace::readFileText(postgresSchemaPath());
  // rfind picks the last COMMIT, so the failing call runs after the tables have been made but
  // inside the same transaction. The script must contain COMMIT;, or insert throws for a position
  // past the end.
  script.insert(script.rfind("COMMIT;"), "SELECT no_such_function();\n");
  place.dir.write("schema-postgres.sql", script);
  RunResult result = place.run("init_db", "");
  EXPECT_EQ(result.exitStatus, 1);
  expectMessages(result.log,
                 {kLoaded, R"(\[FATAL\] Unknown while generating database at [0-9]+: .*)"
                           R"(no_such_function.*)"});
  EXPECT_TRUE(place.tables().empty());
}

TEST(PostgresCommands, MigrateDbGeneratesAnEmptyDatabaseAndRefusesACurrentOne) {
  Workplace place;
  RunResult generated = place.run("migrate_db", "");
  EXPECT_EQ(generated.exitStatus, 0) << generated.log;
  expectMessages(generated.log, {kLoaded, kGenerated});
  EXPECT_EQ(place.tables(), kAllTables);

  // The tables now exist and already have the column, so a yes leads to adding it a second time,
  // which PostgreSQL refuses. The answer n stops before that and exits with 0.
  RunResult again = place.run("migrate_db", "y\n");
  EXPECT_EQ(again.exitStatus, 1);
  expectMessages(again.log, {kLoaded, kMigratePrompt,
                             R"(\[FATAL\] Unknown while migrating database at [0-9]+: column )"
                             R"("versiontwolegacypassword" of relation "users" already exists)"});

  RunResult stopped = place.run("migrate_db", "n\n");
  EXPECT_EQ(stopped.exitStatus, 0);
  expectMessages(stopped.log, {kLoaded, kMigratePrompt, R"(\[INFO\] Stopped)"});
}

TEST(PostgresCommands, MigrateDbAddsTheLegacyColumnToAnOlderLayout) {
  Workplace place;
  place.database.createTables();
  // The older layout is the current one with its column dropped. The row is there before the
  // migration, to show what existing accounts get.
  place.database.exec(
      "INSERT INTO users (username, lowerusername, password, created) VALUES ('a', 'a', 'h', "
      "'1'); ALTER TABLE users DROP COLUMN versiontwolegacypassword");
  RunResult result = place.run("migrate_db", "y\n");
  EXPECT_EQ(result.exitStatus, 0) << result.log;
  // A migration that succeeds adds no line after the prompt; exit status 0 is what tells.
  expectMessages(result.log, {kLoaded, kMigratePrompt});
  EXPECT_EQ(place.database.rows("SELECT versiontwolegacypassword FROM users")[0][0], "nil");
}

// A connection of the test's own to the SQLite file of a working directory.
class SqliteFile {
 public:
  // sqlite3_open would make a missing file, so construct this after init_db has made database.db.
  explicit SqliteFile(const ScratchDir& dir) {
    const std::string path = (dir.path() / "database.db").string();
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
  }
  ~SqliteFile() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql.substr(0, 200) << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }
  // Every row of `sql`, each column as its bytes (integers as decimal text), nullopt for NULL.
  std::vector<PgRow> rows(const std::string& sql) {
    std::vector<PgRow> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      PgRow row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The type is asked first, since reading the value can convert it. column_blob comes
        // before column_bytes for the same reason: it turns an integer into decimal text, and the
        // length is then that of the text.
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const void* bytes = sqlite3_column_blob(statement, column);
          row.emplace_back(
              std::string(static_cast<const char*>(bytes),
                          static_cast<size_t>(sqlite3_column_bytes(statement, column))));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }
  // Inserts with text parameters (nullopt: NULL), keeping NUL bytes.
  void insert(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1. The explicit length carries a text past its NUL bytes,
      // and SQLITE_TRANSIENT has SQLite take its own copy.
      if (params[i]) {
        sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i]->data(),
                          static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(statement, static_cast<int>(i + 1));
      }
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Creator 5 gets 5200 of these, and two of the last three belong to others, so 26000 - 5200 - 2 =
// 20798 remain: enough for the progress lines at 10000 and 20000.
constexpr int kNotes = 26000;  // four fifths kept: past two progress lines

// A database.db made by the SQLite init_db, with accounts, sessions and many notes: NUL in
// titles and contents, NULL times and texts, and rows removed at the end of every table so
// that the highest id given out is above the highest id kept.
void fillSqlite(Workplace& place) {
  RunResult made = runBinary(place.dir.path(), {"init_db"}, "");
  ASSERT_EQ(made.exitStatus, 0) << made.log;
  SqliteFile file(place.dir);
  // One transaction for it all: left to itself, SQLite would commit each of the 26010 inserts
  // separately.
  file.exec("BEGIN");
  for (int i = 1; i <= 5; ++i) {
    file.insert(
        "INSERT INTO users (username, password, created, versionTwoLegacyPassword) "
        "VALUES (?, ?, ?, ?)",
        {"User" + std::to_string(i), "$scrypt$hash" + std::to_string(i),
         std::to_string(1700000000 + i), i == 2 ? "$legacy$hash" : "nil"});
    // The byte ff is not valid UTF-8 and session 3 has no device at all, so devices must come over
    // as bytes, with NULL still NULL.
    file.insert(
        "INSERT INTO sessions (session, id, device) VALUES (?, ?, ?)",
        {"digest" + std::to_string(i), std::to_string(i),
         i == 3 ? std::nullopt : std::optional<std::string>("agent \xff " + std::to_string(i))});
  }
  for (int i = 1; i <= kNotes; ++i) {
    std::optional<std::string> created = std::to_string(1700000000 + i);
    std::optional<std::string> title = "title " + std::to_string(i);
    // 11 bytes with a NUL among them, given by length since a plain literal would end at the NUL.
    // SQLite's LENGTH counts characters up to the first NUL, so it sees 5 here, and the storage
    // figures on PostgreSQL must come to the same.
    std::optional<std::string> content = std::string("h\xc3\xa9llo\0after", 11);
    // The divisors share no factor, so the gaps also fall together: note 77 has neither times nor
    // title, and note 1001 lacks both and has a lone NUL as content.
    if (i % 7 == 0) created.reset();
    // A NULL title makes LENGTH(content) + LENGTH(title) NULL, which SUM passes over, so such a
    // note counts for nothing in the storage figures, its content included.
    if (i % 11 == 0) title.reset();
    if (i % 13 == 0) content = std::string("\0", 1);
    file.insert(
        "INSERT INTO notes (creator, created, edited, title, content) VALUES (?, ?, ?, ?, ?)",
        {std::to_string(1 + i % 5), created, created, title, content});
  }
  file.exec("DELETE FROM users WHERE id = 5");
  file.exec("DELETE FROM sessions WHERE sessionid = 5");
  // Ids 25998 to 26000 go whoever owns them. The highest note kept is 25997, while SQLite has
  // given out 26000.
  file.exec("DELETE FROM notes WHERE creator = 5 OR id > " + std::to_string(kNotes - 3));
  file.exec("COMMIT");
}

TEST(PostgresCopyDb, CopiesEveryRowWithItsIdsAndRefusesASecondCopy) {
  Workplace place;
  fillSqlite(place);
  // An ASSERT within fillSqlite returns from fillSqlite alone, so its failures are picked up here
  // before the copy runs on half a file.
  ASSERT_FALSE(testing::Test::HasFailure());
  place.database.createTables();

  RunResult copied = place.run("copy_db");
  ASSERT_EQ(copied.exitStatus, 0) << copied.log;
  SqliteFile file(place.dir);
  const std::string notes = *file.rows("SELECT count(*) FROM notes")[0][0];
  expectMessages(
      copied.log,
      {kLoaded, R"(\[INFO\] Copied 4 users)", R"(\[INFO\] Copying notes: 10000 of )" + notes,
       R"(\[INFO\] Copying notes: 20000 of )" + notes, R"(\[INFO\] Copied )" + notes + " notes",
       R"(\[INFO\] Copied 4 sessions)", R"(\[INFO\] Search words: 10000 of )" + notes + " notes",
       R"(\[INFO\] Search words: 20000 of )" + notes + " notes",
       R"(\[INFO\] Copied database\.db: 4 users, )" + notes + " notes, 4 sessions"});
  // Every note comes with its search words, none left for a server to catch up.
  EXPECT_EQ(place.database.rows("SELECT count(*) FROM notes_search_words")[0][0], notes);
  EXPECT_EQ(place.database.rows("SELECT count(*) FROM notes_search_pending")[0][0], "0");

  // Row by row equal, bytes and NULLs alike.
  EXPECT_EQ(place.database.rows("SELECT id, username, lowerusername, password, created, "
                                "versiontwolegacypassword FROM users ORDER BY id"),
            file.rows("SELECT id, username, lower(username), password, created, "
                      "versionTwoLegacyPassword FROM users ORDER BY id"));
  EXPECT_EQ(
      place.database.rows(
          "SELECT id, creator, created, edited, title, content FROM notes ORDER BY id"),
      file.rows("SELECT id, creator, created, edited, title, content FROM notes ORDER BY id"));
  EXPECT_EQ(place.database.rows("SELECT sessionid, session, id, device FROM sessions ORDER BY "
                                "sessionid"),
            file.rows("SELECT sessionid, session, id, device FROM sessions ORDER BY sessionid"));
  // The storage figures agree with SQLite's, and every account has its row.
  EXPECT_EQ(place.database.rows("SELECT creator, used FROM spaces ORDER BY creator"),
            file.rows("SELECT id, (SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) "
                      "FROM notes WHERE creator = users.id) FROM users ORDER BY id"));

  // Ids continue above the highest that SQLite ever gave out, removed rows' included.
  EXPECT_EQ(place.database.rows("INSERT INTO users (username, lowerusername, password, created) "
                                "VALUES ('n', 'n', 'h', '1') RETURNING id")[0][0],
            "6");
  // 26001, although 25997 is the highest id copied: continuing from the rows alone would give
  // 25998 and hand out an old id again.
  EXPECT_EQ(place.database.rows("INSERT INTO notes (creator) VALUES (1) RETURNING id")[0][0],
            std::to_string(kNotes + 1));
  EXPECT_EQ(place.database.rows("INSERT INTO sessions (session, id) VALUES ('d', 1) RETURNING "
                                "sessionid")[0][0],
            "6");

  // Four copied rows and the one just inserted make the 5 users and 5 sessions in the refusal; the
  // count afterwards shows that the refused copy added no users.
  RunResult second = place.run("copy_db");
  EXPECT_EQ(second.exitStatus, 1);
  expectMessages(second.log,
                 {kLoaded, R"(\[FATAL\] Unknown while copying database at [0-9]+: the )"
                           R"(PostgreSQL database is not empty \(5 rows in users, [0-9]+ rows )"
                           R"(in notes, 5 rows in sessions\): .+)"});
  EXPECT_EQ(place.database.rows("SELECT count(*) FROM users")[0][0], "5");
}

TEST(PostgresCopyDb, RefusesADatabaseWithoutTables) {
  Workplace place;
  // The SQLite side is complete here, so the missing tables on PostgreSQL are what the refusal is
  // about; the run must not make them itself.
  RunResult made = runBinary(place.dir.path(), {"init_db"}, "");
  ASSERT_EQ(made.exitStatus, 0) << made.log;
  RunResult copied = place.run("copy_db");
  EXPECT_EQ(copied.exitStatus, 1);
  expectMessages(copied.log,
                 {kLoaded, R"(\[FATAL\] Unknown while copying database at [0-9]+: the )"
                           R"(PostgreSQL database has no tables of Quillmere: run init_db first)"});
  EXPECT_TRUE(place.tables().empty());
}

TEST(PostgresCopyDb, NeedsTheSqliteFile) {
  Workplace place;
  place.database.createTables();
  RunResult copied = place.run("copy_db");
  EXPECT_EQ(copied.exitStatus, 1);
  expectMessages(copied.log, {kLoaded, R"(\[FATAL\] Unknown while copying database at [0-9]+: )"
                                       R"(database\.db: No such file or directory)"});
  // Opening a missing file with SQLite can create it, so the failed copy must not leave an empty
  // database.db behind.
  EXPECT_FALSE(place.dir.exists("database.db"));
}

// Notes edited in the same second come out in one order on both engines, newest id first:
// the export of an account copied by copy_db is the export of the original, byte for byte.
TEST(PostgresCopyDb, TheCopyExportsTheSameBytesAsTheOriginalWithTiesByIdNewestFirst) {
  TestServer original;  // SQLite: this binary runs on it unless told otherwise
  const std::string token = signUp(original, "Ties");
  const std::string secret = "{\"secretKey\":" + jsonString(token);
  constexpr int kNotes = 50;
  for (int i = 0; i < kNotes; ++i) {
    HttpResponse created = original.post(
        "/api/newnote", secret + ",\"noteName\":" + jsonString("note " + std::to_string(i)) + "}");
    ASSERT_EQ(created.status, 200) << created.body;
  }
  const HttpResponse exported = original.post("/api/exportnotes", secret + "}");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // Made within a second or two of each other: most share their second.
  std::set<std::string> seconds;
  for (size_t at = exported.body.find("\"edited\":\""); at != std::string::npos;
       at = exported.body.find("\"edited\":\"", at + 1)) {
    // The text searched for is 10 characters long, so at + 10 is where the value starts, and the
    // next quote ends it.
    seconds.insert(exported.body.substr(at + 10, exported.body.find('"', at + 10) - at - 10));
  }
  // With at most two different seconds among 50 notes, at least 25 share one, so the order really
  // rests on the tie rule.
  ASSERT_LT(seconds.size(), 3u) << exported.body;
  // Stopped before the copy, so that the server no longer writes to database.db while it is read.
  ASSERT_EQ(original.stop(), 0);

  FreshDatabase copy;
  copy.createTables();
  const std::map<std::string, std::string> onCopy = {{"CONFIG.DATABASE_URL", copy.url()}};
  RunResult copied = runBinary(original.dir().path(), {"copy_db"}, std::nullopt, onCopy,
                               std::chrono::seconds(120));
  ASSERT_EQ(copied.exitStatus, 0) << copied.log;
  TestServer::Options options;
  options.initDatabase = false;
  options.env = onCopy;
  TestServer served(options);
  // The token was issued by the original server; it works here because the sessions were copied
  // along with the notes.
  const HttpResponse fromCopy = served.post("/api/exportnotes", secret + "}");
  ASSERT_EQ(fromCopy.status, 200) << fromCopy.body;
  EXPECT_EQ(fromCopy.body, exported.body);
}

}  // namespace
}  // namespace qm::test
