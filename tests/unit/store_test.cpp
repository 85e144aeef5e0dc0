// The storage seam's own behaviour, on each engine: which step a write or a listing reports
// when it fails, the quota rule of a creation, all-or-nothing writes, typed imports, the name
// index, and the session flag of a listing. The failures are made with triggers and dropped
// tables, so every step fails for real. The same tests run on SQLite (a file in a temp
// directory) and on PostgreSQL (a fresh database of the test cluster, registered with its
// ctest fixture).
#include "storage/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "credentials/digest.h"
#include "postgres_support.h"
#include "run_to_end.h"
#include "schema_text.h"
#include "storage/postgres/postgres_store.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/sqlite_store.h"
#include "temp_dir.h"

namespace qm::storage {
namespace {

using Param = std::variant<int64_t, std::string_view, std::nullptr_t>;

constexpr std::string_view kRefusal = "refused by the test";

// An engine under test: its store installed on a new database holding the accounts alice (1)
// and bob (2), and the test's own way to change and count rows behind the store's back.
class TestedEngine {
 public:
  virtual ~TestedEngine() = default;
  virtual void run(std::string_view sql) = 0;
  // Makes every `event` ("INSERT", "DELETE"...) on `table` fail with kRefusal, for the rows
  // where `condition` holds (empty: all), until dropRefusal(table).
  virtual void refuse(std::string_view event, std::string_view table,
                      std::string_view condition = "") = 0;
  virtual void dropRefusal(std::string_view table) = 0;
  // The integer in the first column of the one row of `sql`, whose parameters are `?`.
  virtual int64_t count(std::string_view sql, std::vector<Param> params = {}) = 0;
  virtual bool isSqlite() const = 0;
  // The engine's error text for a statement naming `table`, which does not exist.
  std::string missingTable(std::string_view table) const {
    return isSqlite() ? "no such table: " + std::string(table)
                      : "relation \"" + std::string(table) + "\" does not exist";
  }
  void addNote(int64_t creator, Param title) {
    ASSERT_GE(count("SELECT COUNT(*) FROM notes"), 0);  // the table is there
    insertNote(creator, title);
  }

 protected:
  virtual void insertNote(int64_t creator, Param title) = 0;
};

class SqliteEngine final : public TestedEngine {
 public:
  SqliteEngine() {
    sqlite::install(dir_.file("database.db"));
    EXPECT_TRUE(sqlite::processDatabase().execScript(test::schemaText()).ok());
    run("INSERT INTO users (username, password, created) VALUES ('alice', 'h', '1'), ('bob', "
        "'h', '2')");
  }
  void run(std::string_view sql) override {
    Status status = sqlite::processDatabase().exec(sql, {});
    ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
  }
  void refuse(std::string_view event, std::string_view table, std::string_view condition) override {
    run("CREATE TRIGGER refuse_" + std::string(table) + " BEFORE " + std::string(event) + " ON " +
        std::string(table) + (condition.empty() ? "" : " WHEN " + std::string(condition)) +
        " BEGIN SELECT RAISE(ABORT, '" + std::string(kRefusal) + "'); END");
  }
  void dropRefusal(std::string_view table) override {
    run("DROP TRIGGER refuse_" + std::string(table));
  }
  int64_t count(std::string_view sql, std::vector<Param> params) override {
    int64_t value = -1;
    Status status = withParams(params, [&](std::initializer_list<sqlite::Param> bound) {
      return sqlite::processDatabase().queryRow(
          sql, bound, [&](const sqlite::Rows& row) { return row.readInt(0, &value); });
    });
    EXPECT_TRUE(status.ok()) << sql << ": " << status.message();
    return value;
  }
  bool isSqlite() const override { return true; }

 private:
  void insertNote(int64_t creator, Param title) override {
    Status status = withParams({creator, title}, [](std::initializer_list<sqlite::Param> bound) {
      return sqlite::processDatabase().exec(
          "INSERT INTO notes (creator, created, edited, title, content) VALUES (?, '1', '1', ?, "
          "'')",
          bound);
    });
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // Calls `call` with `params` as the statement parameters SQLite takes (two at most).
  template <typename Call>
  static Status withParams(const std::vector<Param>& params, Call call) {
    auto bound = [](const Param& param) {
      return std::visit([](auto value) { return sqlite::Param(value); }, param);
    };
    switch (params.size()) {
      case 0:
        return call({});
      case 1:
        return call({bound(params[0])});
      case 2:
        return call({bound(params[0]), bound(params[1])});
    }
    return Status::Error("more parameters than the test binds");
  }
  test::TempDir dir_;
};

class PostgresEngine final : public TestedEngine {
 public:
  PostgresEngine() {
    database_.createTables();
    run("INSERT INTO users (username, lowerusername, password, created) VALUES ('alice', "
        "'alice', 'h', '1'), ('bob', 'bob', 'h', '2')");
    installStore(postgres::makeStore(database_.url(), 2));
  }
  ~PostgresEngine() override { installStore(nullptr); }  // before the database goes
  void run(std::string_view sql) override { database_.exec(std::string(sql)); }
  void refuse(std::string_view event, std::string_view table, std::string_view condition) override {
    const std::string name = "refuse_" + std::string(table);
    run("CREATE OR REPLACE FUNCTION " + name +
        "_run() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + "RAISE EXCEPTION '" +
        std::string(kRefusal) + "'; END $$; CREATE TRIGGER " + name + " BEFORE " +
        std::string(event) + " ON " + std::string(table) + " FOR EACH ROW " +
        (condition.empty() ? "" : "WHEN (" + std::string(condition) + ") ") + "EXECUTE FUNCTION " +
        name + "_run()");
  }
  void dropRefusal(std::string_view table) override {
    run("DROP TRIGGER refuse_" + std::string(table) + " ON " + std::string(table));
  }
  int64_t count(std::string_view sql, std::vector<Param> params) override {
    std::optional<std::string> value = firstValue(sql, params);
    return value ? std::stoll(*value) : -1;
  }
  bool isSqlite() const override { return false; }

 private:
  void insertNote(int64_t creator, Param title) override {
    firstValue(
        "INSERT INTO notes (creator, created, edited, title, content) VALUES (?, '1', '1', ?, '') "
        "RETURNING id",
        {creator, title});
  }
  // Runs `sql` with its `?` written $1, $2...; integers go as text, texts as their bytes.
  std::optional<std::string> firstValue(std::string_view sql, const std::vector<Param>& params) {
    std::string numbered;
    int next = 1;
    for (char c : sql) numbered += c == '?' ? "$" + std::to_string(next++) : std::string(1, c);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& param : params) {
      if (const auto* number = std::get_if<int64_t>(&param)) {
        texts.push_back(std::to_string(*number));
        formats.push_back(0);
      } else if (const auto* text = std::get_if<std::string_view>(&param)) {
        texts.emplace_back(*text);
        formats.push_back(1);
      } else {
        texts.emplace_back();
        formats.push_back(-1);  // NULL
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      values.push_back(formats[i] < 0 ? nullptr : texts[i].c_str());
      lengths.push_back(static_cast<int>(texts[i].size()));
      if (formats[i] < 0) formats[i] = 0;
    }
    PGconn* conn = PQconnectdb(database_.url().c_str());
    PGresult* result = PQexecParams(conn, numbered.c_str(), static_cast<int>(params.size()),
                                    nullptr, values.data(), lengths.data(), formats.data(), 0);
    std::optional<std::string> value;
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    } else if (PQntuples(result) > 0 && !PQgetisnull(result, 0, 0)) {
      value.emplace(PQgetvalue(result, 0, 0));
    }
    PQclear(result);
    PQfinish(conn);
    return value;
  }
  test::FreshDatabase database_;
};

struct EngineChoice {
  const char* name;
  std::function<std::unique_ptr<TestedEngine>()> make;
};

void PrintTo(const EngineChoice& choice, std::ostream* out) { *out << choice.name; }

class StoreTest : public ::testing::TestWithParam<EngineChoice> {
 protected:
  void SetUp() override { engine_ = GetParam().make(); }
  void TearDown() override { engine_.reset(); }

  TestedEngine& engine() { return *engine_; }
  void run(std::string_view sql) { engine_->run(sql); }
  // On PostgreSQL the search words refer to the notes: their constraint goes with the table.
  std::string_view dropNotes() {
    return engine().isSqlite() ? "DROP TABLE notes" : "DROP TABLE notes CASCADE";
  }
  void refuse(std::string_view event, std::string_view table) { engine_->refuse(event, table); }
  int64_t count(std::string_view sql, std::vector<Param> params = {}) {
    return engine_->count(sql, std::move(params));
  }
  void addNote(int64_t creator, Param title) { engine_->addNote(creator, title); }

  static NoteCreation createNote(std::string_view title, int64_t quota) {
    return test::runToEnd(store().createNote(1, title, "1700000000", quota));
  }

  // The rows a listing of alice's notes hands over, and its outcome.
  static ListingOutcome listNotes(std::vector<int64_t>* ids) {
    return test::runToEnd([](std::vector<int64_t>* ids) -> Async<ListingOutcome> {
      std::unique_ptr<Reader> reader = co_await store().reader();
      co_return co_await reader->listNotes(
          1, [ids](const NoteTitleRow& row) { ids->push_back(row.id); });
    }(ids));
  }

  std::unique_ptr<TestedEngine> engine_;
};

TEST_P(StoreTest, NoteCreationCountsTitleBytesAgainstTheQuota) {
  addNote(1, std::string_view("0123456789"));  // 10 characters used
  struct Case {
    const char* title;
    int64_t quota;
    bool refused;
  };
  const Case cases[] = {
      {"abcde", 15, false},              // exactly the quota
      {"abcdef", 15, true},              // one byte over
      {"\u00E9\u00E9\u00E9", 20, true},  // 3 characters but 6 bytes: 15 + 6 > 20
      {"", 15, false},                   // nothing added at the quota
      {"", 14, true},                    // an account past the quota creates nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const int64_t before = count("SELECT COUNT(*) FROM notes");
    const NoteCreation creation = createNote(c.title, c.quota);
    ASSERT_TRUE(creation.status.ok()) << creation.status.message();
    EXPECT_EQ(creation.refused, c.refused);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), before + (c.refused ? 0 : 1));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE title = 'abcde' AND content = '' AND created "
                  "= '1700000000' AND edited = '1700000000' AND creator = 1"),
            1);
}

TEST_P(StoreTest, NoteCreationNamesTheStepThatFailed) {
  {
    SCOPED_TRACE("the insert");
    refuse("INSERT", "notes");
    const NoteCreation creation = createNote("title", 100);
    EXPECT_EQ(creation.status.message(), "refused by the test");
    EXPECT_EQ(creation.failedStep, NoteCreationStep::kInsert);
    EXPECT_FALSE(creation.refused);
  }
  {
    // Without the kept use SQLite sums the account's notes, and without notes that fails too;
    // PostgreSQL locks the kept use, which is missing.
    SCOPED_TRACE("the storage used");
    run("DROP TABLE spaces");
    run(dropNotes());
    const NoteCreation creation = createNote("title", 100);
    EXPECT_EQ(creation.status.message(),
              engine().missingTable(engine().isSqlite() ? "notes" : "spaces"));
    EXPECT_EQ(creation.failedStep, NoteCreationStep::kSpace);
  }
}

TEST_P(StoreTest, AccountDeletionIsWholeOrNothingAndNamesTheStepThatFailed) {
  struct Case {
    const char* table;
    AccountDeletionStep step;
  };
  const Case cases[] = {
      {"notes", AccountDeletionStep::kNotes},
      {"users", AccountDeletionStep::kUser},
      {"sessions", AccountDeletionStep::kSessions},
  };
  addNote(1, std::string_view("a note"));
  run("INSERT INTO sessions (session, id, device) VALUES ('digest', 1, 'phone')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    refuse("DELETE", c.table);
    const AccountDeletion deletion = test::runToEnd(store().deleteAccount(1));
    EXPECT_EQ(deletion.status.message(), "refused by the test");
    EXPECT_EQ(deletion.failedStep, c.step);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE creator = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 1"), 1);
    engine().dropRefusal(c.table);
  }
  const AccountDeletion deletion = test::runToEnd(store().deleteAccount(1));
  ASSERT_TRUE(deletion.status.ok()) << deletion.status.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE creator = 1") +
                count("SELECT COUNT(*) FROM users WHERE id = 1") +
                count("SELECT COUNT(*) FROM sessions WHERE id = 1"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 2"), 1) << "only the account asked for";
}

TEST_P(StoreTest, ListingHandsOverRowsInOrderAndNamesTheStepThatFailed) {
  for (const char* title : {"first", "second", "third"}) addNote(1, std::string_view(title));
  addNote(2, std::string_view("not alice's"));
  std::vector<int64_t> ids;
  ListingOutcome listed = listNotes(&ids);
  ASSERT_TRUE(listed.status.ok()) << listed.status.message();
  EXPECT_TRUE(listed.closed.ok());
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 2, 1}));

  // The newest note cannot be read: nothing more is handed over after it.
  addNote(1, nullptr);
  ids.clear();
  listed = listNotes(&ids);
  EXPECT_EQ(listed.failedStep, ListingStep::kRowScan);
  EXPECT_NE(listed.status.message().find("is NULL"), std::string::npos) << listed.status.message();
  EXPECT_TRUE(ids.empty());

  // The listing's statement is cached by now; failing before its first row, it is still the
  // query that failed.
  run(dropNotes());
  listed = listNotes(&ids);
  EXPECT_EQ(listed.failedStep, ListingStep::kQuery);
  EXPECT_NE(listed.status.message().find("notes"), std::string::npos) << listed.status.message();
}

// A note handed over in the row buffer holds what getNote copies; the outcomes are getNote's.
TEST_P(StoreTest, ViewedNoteIsTheNoteLookedUp) {
  addNote(1, std::string_view("title <1>"));
  run("UPDATE notes SET content = 'some content', edited = '7' WHERE id = 1");
  addNote(2, nullptr);
  struct Viewed {
    Status status;
    int visits = 0;
    NoteRecord copied;
  };
  auto view = [](int64_t id) {
    return test::runToEnd([](int64_t id) -> Async<Viewed> {
      std::unique_ptr<Reader> reader = co_await store().reader();
      Viewed viewed;
      viewed.status = co_await reader->viewNote(id, [&](const NoteView& note) {
        ++viewed.visits;
        viewed.copied = {note.creator, std::string(note.created), std::string(note.edited),
                         std::string(note.content), std::string(note.title)};
      });
      co_return viewed;
    }(id));
  };
  const Viewed found = view(1);
  ASSERT_TRUE(found.status.ok()) << found.status.message();
  EXPECT_EQ(found.visits, 1);
  EXPECT_EQ(found.copied.creator, 1);
  EXPECT_EQ(found.copied.created, "1");
  EXPECT_EQ(found.copied.edited, "7");
  EXPECT_EQ(found.copied.content, "some content");
  EXPECT_EQ(found.copied.title, "title <1>");
  const Viewed missing = view(99);
  EXPECT_TRUE(missing.status.isNoRow());
  EXPECT_EQ(missing.visits, 0);
  const Viewed unreadable = view(2);  // a NULL title
  EXPECT_FALSE(unreadable.status.ok());
  EXPECT_FALSE(unreadable.status.isNoRow());
  EXPECT_EQ(unreadable.visits, 0);
}

// An export that pauses hands over the same rows in the same order, waits whenever its pause
// asks, and stops, reporting ok, once a wait says not to go on.
TEST_P(StoreTest, PausingExportWaitsWhenAskedAndStopsWhenTold) {
  for (int i = 0; i < 5; ++i) addNote(1, std::string("note ") + std::to_string(i));
  class EverySecondRow final : public ListingPause {
   public:
    explicit EverySecondRow(int waitsAllowed) : waitsAllowed_(waitsAllowed) {}
    bool wanted() const override { return ++rows_ % 2 == 0; }
    Async<bool> wait() override { co_return ++waits_ <= waitsAllowed_; }
    int waits() const { return waits_; }

   private:
    int waitsAllowed_;
    mutable int rows_ = 0;
    int waits_ = 0;
  };
  struct Exported {
    ListingOutcome outcome;
    std::vector<int64_t> ids;
    int waits = 0;
  };
  auto exportWith = [](int waitsAllowed) {
    return test::runToEnd([](int waitsAllowed) -> Async<Exported> {
      std::unique_ptr<Reader> reader = co_await store().reader();
      Exported exported;
      EverySecondRow pause(waitsAllowed);
      exported.outcome = co_await reader->exportNotesPausing(
          1, [&](const NoteExportRow& row) { exported.ids.push_back(row.id); }, pause);
      exported.waits = pause.waits();
      co_return exported;
    }(waitsAllowed));
  };
  std::vector<int64_t> unpaused;
  test::runToEnd([](std::vector<int64_t>* ids) -> Async<bool> {
    std::unique_ptr<Reader> reader = co_await store().reader();
    co_await reader->exportNotes(1, [ids](const NoteExportRow& row) { ids->push_back(row.id); });
    co_return true;
  }(&unpaused));
  ASSERT_EQ(unpaused.size(), 5u);

  const Exported whole = exportWith(10);
  EXPECT_TRUE(whole.outcome.status.ok()) << whole.outcome.status.message();
  EXPECT_EQ(whole.ids, unpaused);
  EXPECT_EQ(whole.waits, 2);  // after the second and the fourth row

  const Exported stopped = exportWith(0);
  EXPECT_TRUE(stopped.outcome.status.ok()) << stopped.outcome.status.message();
  EXPECT_TRUE(stopped.outcome.closed.ok());
  EXPECT_EQ(stopped.ids, std::vector<int64_t>(unpaused.begin(), unpaused.begin() + 2));
}

TEST_P(StoreTest, UserListingNamesTheFigureThatFailed) {
  auto listUsers = [] {
    return test::runToEnd([]() -> Async<ListingOutcome> {
      std::unique_ptr<Reader> reader = co_await store().reader();
      co_return co_await reader->listUsers([](const UserRow&) {});
    }());
  };
  // The kept use is read from `spaces`, the count from `notes`.
  run(dropNotes());
  ListingOutcome listed = listUsers();
  EXPECT_EQ(listed.failedStep, ListingStep::kNoteCount);
  EXPECT_EQ(listed.status.message(), engine().missingTable("notes"));
  run("DROP TABLE spaces");
  listed = listUsers();
  EXPECT_EQ(listed.failedStep, ListingStep::kSpace);
  EXPECT_EQ(listed.status.message(),
            engine().missingTable(engine().isSqlite() ? "notes" : "spaces"));
}

TEST_P(StoreTest, ImportStoresEachValueWithItsTypeAndIsWholeOrNothing) {
  const std::vector<ImportedNote> notes = {
      {std::string_view("10"), 2.5, int64_t{1}, nullptr},
      {std::string_view("11"), std::string_view("12"), std::string_view("t"),
       std::string_view("c")},
  };
  ASSERT_TRUE(test::runToEnd(store().importNotes(1, notes)).ok());
  // Stored as the texts SQLite makes of them, on either engine.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE creator = 1 AND created = '10' AND edited = "
                  "'2.5' AND title = '1' AND content IS NULL"),
            1);
  EXPECT_EQ(count("SELECT MAX(id) FROM notes WHERE creator = 1 AND title = 't'"), 2)
      << "ids rise in the list's order";

  engine().refuse("INSERT", "notes", "NEW.title = 'bad'");
  const std::vector<ImportedNote> failing = {
      {std::string_view("1"), std::string_view("1"), std::string_view("good"), nullptr},
      {std::string_view("1"), std::string_view("1"), std::string_view("bad"), nullptr},
  };
  EXPECT_EQ(test::runToEnd(store().importNotes(1, failing)).message(), "refused by the test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE title = 'good'"), 0);
}

TEST_P(StoreTest, NameTakenInAnyLetterCaseIsReportedAsSuch) {
  const AccountCreation taken =
      test::runToEnd(store().createAccount({"ALICE", "hash", "nil", "3"}));
  EXPECT_TRUE(taken.nameTaken);
  EXPECT_FALSE(taken.status.ok());
  const AccountCreation created =
      test::runToEnd(store().createAccount({"carol", "hash", "nil", "3"}));
  ASSERT_TRUE(created.status.ok()) << created.status.message();
  EXPECT_FALSE(created.nameTaken);
}

TEST_P(StoreTest, SessionsAreStoredByDigestAndListedWithTheCallersMarked) {
  ASSERT_TRUE(test::runToEnd(store().openSession(1, "first-token", "phone")).ok());
  ASSERT_TRUE(test::runToEnd(store().openSession(1, "second-token", "laptop")).ok());
  ASSERT_TRUE(test::runToEnd(store().openSession(2, "bobs-token", "tablet")).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session = ?",
                  {std::string_view(credentials::tokenDigest("first-token"))}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session LIKE '%token%'"), 0);

  struct Listed {
    int64_t id;
    std::string device;
    bool current;
  };
  std::vector<Listed> listed;
  const ListingOutcome outcome =
      test::runToEnd([](std::vector<Listed>* listed) -> Async<ListingOutcome> {
        std::unique_ptr<Reader> reader = co_await store().reader();
        co_return co_await reader->listSessions(1, "first-token", [listed](const SessionRow& row) {
          listed->push_back({row.sessionId, std::string(row.device), row.current});
        });
      }(&listed));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, 2);
  EXPECT_EQ(listed[0].device, "laptop");
  EXPECT_FALSE(listed[0].current);
  EXPECT_EQ(listed[1].id, 1);
  EXPECT_EQ(listed[1].device, "phone");
  EXPECT_TRUE(listed[1].current);
}

// Titles and contents are any bytes, NUL included, and come back as they went in; the
// storage used counts the characters before the first NUL of each.
TEST_P(StoreTest, TextsKeepEveryByteAndCountCharactersBeforeTheFirstNul) {
  const std::string title("t\0tail", 6);
  const std::string content("h\xC3\xA9llo\0more", 10);
  ASSERT_TRUE(createNote(title, 1000).status.ok());
  ASSERT_TRUE(test::runToEnd(store().editNote(1, title, content, "1700000001")).ok());
  NoteRecord note;
  int64_t space = 0;
  test::runToEnd([](NoteRecord* note, int64_t* space) -> Async<bool> {
    std::unique_ptr<Reader> reader = co_await store().reader();
    EXPECT_TRUE((co_await reader->getNote(1, note)).ok());
    EXPECT_TRUE((co_await reader->getSpace(1, space)).ok());
    co_return true;
  }(&note, &space));
  EXPECT_EQ(note.title, title);
  EXPECT_EQ(note.content, content);
  EXPECT_EQ(note.edited, "1700000001");
  EXPECT_EQ(space, 1 + 5);  // "t" and "héllo"
}

// Ids rise and are never given out again, not even the id of the newest row once removed.
TEST_P(StoreTest, IdsAreNeverGivenOutAgain) {
  ASSERT_TRUE(createNote("one", 1000).status.ok());
  ASSERT_TRUE(createNote("two", 1000).status.ok());
  ASSERT_TRUE(test::runToEnd(store().removeNote(2)).ok());
  ASSERT_TRUE(createNote("three", 1000).status.ok());
  EXPECT_EQ(count("SELECT MAX(id) FROM notes WHERE title = 'three'"), 3);

  ASSERT_TRUE(test::runToEnd(store().openSession(1, "a", "")).ok());
  ASSERT_TRUE(test::runToEnd(store().removeSession(1)).ok());
  ASSERT_TRUE(test::runToEnd(store().openSession(1, "b", "")).ok());
  EXPECT_EQ(count("SELECT MAX(sessionid) FROM sessions"), 2);

  ASSERT_TRUE(test::runToEnd(store().deleteAccount(2)).status.ok());
  const AccountCreation carol = test::runToEnd(store().createAccount({"carol", "h", "nil", "3"}));
  ASSERT_TRUE(carol.status.ok()) << carol.status.message();
  EXPECT_EQ(count("SELECT id FROM users WHERE username = 'carol'"), 3);
}

// Names match with A to Z lowered and every other byte as it is, whatever the database's
// collation: the Kelvin sign finds k (the caller's side lowers it by Unicode), while a stored
// name with a capital É is never found, by any spelling (the stored side lowers A to Z only).
TEST_P(StoreTest, NamesMatchWithOnlyLatinLettersLowered) {
  ASSERT_TRUE(test::runToEnd(store().createAccount({"Kelvin", "h", "nil", "3"})).status.ok());
  ASSERT_TRUE(test::runToEnd(store().createAccount({"\xC3\x89mile", "h", "nil", "3"})).status.ok());
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"KELVIN", true},
      {"\xE2\x84\xAA"
       "elvin",
       true},  // U+212A KELVIN SIGN
      {"kelvin ", false},
      {"\xC3\x89mile", false},
      {"\xC3\x89MILE", false},
      {"\xC3\xA9mile", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = 0;
    bool taken = false;
    const Status status =
        test::runToEnd([](std::string_view name, int64_t* id, bool* taken) -> Async<Status> {
          std::unique_ptr<Reader> reader = co_await store().reader();
          co_return co_await reader->checkUsernameTaken(name, id, taken);
        }(c.name, &id, &taken));
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(taken, c.taken);
  }
  // A name with a NUL in it matches no stored name, and is no failure.
  int64_t id = 0;
  bool taken = true;
  EXPECT_TRUE(test::runToEnd([](int64_t* id, bool* taken) -> Async<Status> {
                std::unique_ptr<Reader> reader = co_await store().reader();
                co_return co_await reader->checkUsernameTaken(std::string_view("kelvin\0", 7), id,
                                                              taken);
              }(&id, &taken))
                  .ok());
  EXPECT_FALSE(taken);
}

// The export orders `edited` as text, highest first: "9" before "10" before "1.0e+300".
TEST_P(StoreTest, ExportOrdersEditedAsText) {
  const std::vector<ImportedNote> notes = {
      {std::string_view("1"), std::string_view("10"), std::string_view("ten"),
       std::string_view("")},
      {std::string_view("1"), std::string_view("9"), std::string_view("nine"),
       std::string_view("")},
      {std::string_view("1"), std::string_view("1.0e+300"), std::string_view("huge"),
       std::string_view("")},
  };
  ASSERT_TRUE(test::runToEnd(store().importNotes(1, notes)).ok());
  std::vector<std::string> titles;
  const ListingOutcome outcome =
      test::runToEnd([](std::vector<std::string>* titles) -> Async<ListingOutcome> {
        std::unique_ptr<Reader> reader = co_await store().reader();
        co_return co_await reader->exportNotes(
            1, [titles](const NoteExportRow& row) { titles->emplace_back(row.title); });
      }(&titles));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(titles, (std::vector<std::string>{"nine", "ten", "huge"}));  // "0" above "."
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreTest,
                         ::testing::Values(EngineChoice{"Sqlite", [] {
                                                          return std::unique_ptr<TestedEngine>(
                                                              new SqliteEngine());
                                                        }}));
// Registered with the test cluster's fixture (tests/CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(Postgres, StoreTest,
                         ::testing::Values(EngineChoice{"Postgres", [] {
                                                          return std::unique_ptr<TestedEngine>(
                                                              new PostgresEngine());
                                                        }}));

}  // namespace
}  // namespace qm::storage
