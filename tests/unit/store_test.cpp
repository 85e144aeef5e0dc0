// The storage seam's own behaviour, through the SQLite engine: which step a write or a listing
// reports when it fails, the quota rule of a creation, all-or-nothing writes, typed imports,
// the name index, and the session flag of a listing. The failures are made with triggers and
// dropped tables, so every step fails for real.
#include "storage/store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/digest.h"
#include "run_to_end.h"
#include "schema_text.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/sqlite_store.h"
#include "temp_dir.h"

namespace qm::storage {
namespace {

using sqlite::conn;
using sqlite::Param;
using sqlite::Rows;

constexpr std::string_view kRefuseSql = "SELECT RAISE(ABORT, 'refused by the test')";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::install(dir_.file("database.db"));
    ASSERT_TRUE(conn().execScript(test::schemaText()).ok());
    ASSERT_TRUE(conn()
                    .exec("INSERT INTO users (username, password, created) VALUES ('alice', 'h', "
                          "'1'), ('bob', 'h', '2')",
                          {})
                    .ok());
  }

  static void run(std::string_view sql) {
    Status status = conn().exec(sql, {});
    ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
  }
  // A trigger that makes every `event` on `table` fail.
  static void refuse(std::string_view event, std::string_view table) {
    const std::string name = "refuse_" + std::string(table);
    run("CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " + std::string(table) +
        " BEGIN " + std::string(kRefuseSql) + "; END");
  }
  static int64_t count(std::string_view sql, std::initializer_list<Param> params = {}) {
    int64_t value = -1;
    Status status =
        conn().queryRow(sql, params, [&](const Rows& row) { return row.readInt(0, &value); });
    EXPECT_TRUE(status.ok()) << sql << ": " << status.message();
    return value;
  }
  static void addNote(int64_t creator, Param title) {
    ASSERT_TRUE(conn()
                    .exec("INSERT INTO notes (creator, created, edited, title, content) VALUES "
                          "(?, '1', '1', ?, '')",
                          {creator, title})
                    .ok());
  }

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

  test::TempDir dir_;
};

TEST_F(StoreTest, NoteCreationCountsTitleBytesAgainstTheQuota) {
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

TEST_F(StoreTest, NoteCreationNamesTheStepThatFailed) {
  {
    SCOPED_TRACE("the insert");
    refuse("INSERT", "notes");
    const NoteCreation creation = createNote("title", 100);
    EXPECT_EQ(creation.status.message(), "refused by the test");
    EXPECT_EQ(creation.failedStep, NoteCreationStep::kInsert);
    EXPECT_FALSE(creation.refused);
  }
  {
    // Without the kept use the account's notes are summed; without notes that fails too.
    SCOPED_TRACE("the storage used");
    run("DROP TABLE spaces");
    run("DROP TABLE notes");
    const NoteCreation creation = createNote("title", 100);
    EXPECT_EQ(creation.status.message(), "no such table: notes");
    EXPECT_EQ(creation.failedStep, NoteCreationStep::kSpace);
  }
}

TEST_F(StoreTest, AccountDeletionIsWholeOrNothingAndNamesTheStepThatFailed) {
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
    run("DROP TRIGGER refuse_" + std::string(c.table));
  }
  const AccountDeletion deletion = test::runToEnd(store().deleteAccount(1));
  ASSERT_TRUE(deletion.status.ok()) << deletion.status.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE creator = 1") +
                count("SELECT COUNT(*) FROM users WHERE id = 1") +
                count("SELECT COUNT(*) FROM sessions WHERE id = 1"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 2"), 1) << "only the account asked for";
}

TEST_F(StoreTest, ListingHandsOverRowsInOrderAndNamesTheStepThatFailed) {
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
  run("DROP TABLE notes");
  listed = listNotes(&ids);
  EXPECT_EQ(listed.failedStep, ListingStep::kQuery);
  EXPECT_NE(listed.status.message().find("notes"), std::string::npos) << listed.status.message();
}

TEST_F(StoreTest, UserListingNamesTheFigureThatFailed) {
  auto listUsers = [] {
    return test::runToEnd([]() -> Async<ListingOutcome> {
      std::unique_ptr<Reader> reader = co_await store().reader();
      co_return co_await reader->listUsers([](const UserRow&) {});
    }());
  };
  // The kept use is read from `spaces`, the count from `notes`.
  run("DROP TABLE notes");
  ListingOutcome listed = listUsers();
  EXPECT_EQ(listed.failedStep, ListingStep::kNoteCount);
  EXPECT_EQ(listed.status.message(), "no such table: notes");
  run("DROP TABLE spaces");
  listed = listUsers();
  EXPECT_EQ(listed.failedStep, ListingStep::kSpace);
  EXPECT_EQ(listed.status.message(), "no such table: notes");
}

TEST_F(StoreTest, ImportStoresEachValueWithItsTypeAndIsWholeOrNothing) {
  const std::vector<ImportedNote> notes = {
      {std::string_view("10"), 2.5, int64_t{1}, nullptr},
      {std::string_view("11"), std::string_view("12"), std::string_view("t"),
       std::string_view("c")},
  };
  ASSERT_TRUE(test::runToEnd(store().importNotes(1, notes)).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE creator = 1 AND created = '10' AND edited = "
                  "2.5 AND title = 1 AND content IS NULL"),
            1);
  EXPECT_EQ(count("SELECT MAX(id) FROM notes WHERE creator = 1 AND title = 't'"), 2)
      << "ids rise in the list's order";

  run("CREATE TRIGGER refuse_bad BEFORE INSERT ON notes WHEN NEW.title = 'bad' BEGIN " +
      std::string(kRefuseSql) + "; END");
  const std::vector<ImportedNote> failing = {
      {std::string_view("1"), std::string_view("1"), std::string_view("good"), nullptr},
      {std::string_view("1"), std::string_view("1"), std::string_view("bad"), nullptr},
  };
  EXPECT_EQ(test::runToEnd(store().importNotes(1, failing)).message(), "refused by the test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE title = 'good'"), 0);
}

TEST_F(StoreTest, NameTakenInAnyLetterCaseIsReportedAsSuch) {
  const AccountCreation taken =
      test::runToEnd(store().createAccount({"ALICE", "hash", "nil", "3"}));
  EXPECT_TRUE(taken.nameTaken);
  EXPECT_FALSE(taken.status.ok());
  const AccountCreation created =
      test::runToEnd(store().createAccount({"carol", "hash", "nil", "3"}));
  ASSERT_TRUE(created.status.ok()) << created.status.message();
  EXPECT_FALSE(created.nameTaken);
}

TEST_F(StoreTest, SessionsAreStoredByDigestAndListedWithTheCallersMarked) {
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

}  // namespace
}  // namespace qm::storage
