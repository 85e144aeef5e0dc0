// The record lookups against a database made by the repository's schema.sql: found, no row
// and failure for each, with the values they hand back. Each lookup runs through the store's
// read view, as the handlers run it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "run_to_end.h"
#include "schema_text.h"
#include "storage/records.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/sqlite_store.h"
#include "storage/store.h"
#include "temp_dir.h"

namespace qm::storage {
namespace {

using sqlite::Param;
using sqlite::processDatabase;
using sqlite::Rows;

// One lookup in a read view of its own.
template <typename Lookup>
Async<Status> inReader(Lookup lookup) {
  // The view is a local of this coroutine and the lookup is awaited here, not handed on, so the
  // reader stays alive until the lookup has finished with it.
  std::unique_ptr<Reader> reader = co_await store().reader();
  co_return co_await lookup(*reader);
}

// SHA-256 of "abc" (FIPS 180-2 example), the digest a session made with the token abc holds.
constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each test gets a fixture object of its own. Rows are written straight through processDatabase(),
// while the static wrappers read through store().reader(), so every check also shows that the read
// view sees what was just written.
class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first use of processDatabase(), which the schema script below runs on.
    sqlite::install(dir_.file("database.db"));
    const std::string schema = test::schemaText();
    // Without this check an empty schema text would only show later, as missing tables. A fatal
    // failure in SetUp() keeps the test body from running.
    ASSERT_FALSE(schema.empty());
    ASSERT_TRUE(processDatabase().execScript(schema).ok());
  }

  // Adds a user and returns its id, read back as the largest one in the table. That is the new
  // row's id only while ids are handed out in rising order and nothing else inserts in between.
  int64_t addUser(std::string_view name, std::string_view password = "hash",
                  std::string_view created = "1700000000") {
    EXPECT_TRUE(processDatabase()
                    .exec("INSERT INTO users (username, password, created) VALUES (?, ?, ?)",
                          {name, password, created})
                    .ok());
    return lastId("SELECT MAX(id) FROM users");
  }
  // Title and content are Param and not string_view, so that a test can pass nullptr for NULL. The
  // fixed times '100' and '200' are what GetNoteOutcomes expects back.
  int64_t addNote(int64_t creator, Param title, Param content) {
    EXPECT_TRUE(processDatabase()
                    .exec("INSERT INTO notes (creator, created, edited, title, content) VALUES "
                          "(?, '100', '200', ?, ?)",
                          {creator, title, content})
                    .ok());
    return lastId("SELECT MAX(id) FROM notes");
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
  // If the query fails, the caller gets 0.
  int64_t lastId(std::string_view maxIdSql) {
    int64_t id = 0;
    EXPECT_TRUE(processDatabase()
                    .queryRow(maxIdSql, {}, [&](const Rows& r) { return r.readInt(0, &id); })
                    .ok());
    return id;
  }
  // Runs a coroutine lookup to its end and returns the finished Status, so the tests can stay
  // ordinary functions.
  template <typename Lookup>
  static Status read(Lookup lookup) {
    return test::runToEnd(inReader(std::move(lookup)));
  }
  // The lambda captures the parameters by reference. That holds only because read() returns after
  // the lookup has ended; the wrappers below depend on it in the same way.
  static Status getUser(int64_t id, UserRecord* out) {
    return read([&](Reader& reader) { return reader.getUser(id, out); });
  }
  static Status getNote(int64_t id, NoteRecord* out) {
    return read([&](Reader& reader) { return reader.getNote(id, out); });
  }
  static Status getSpace(int64_t userId, int64_t* out) {
    return read([&](Reader& reader) { return reader.getSpace(userId, out); });
  }
  static Status getNoteCount(int64_t userId, int64_t* out) {
    return read([&](Reader& reader) { return reader.getNoteCount(userId, out); });
  }
  static Status checkUsernameTaken(std::string_view name, int64_t* id, bool* taken) {
    return read([&](Reader& reader) { return reader.checkUsernameTaken(name, id, taken); });
  }
  static Status getSession(std::string_view token, int64_t* sessionId, int64_t* userId) {
    return read([&](Reader& reader) { return reader.getSession(token, sessionId, userId); });
  }
  static Status getSessionFromId(int64_t sessionId, std::string* digest, int64_t* userId) {
    return read([&](Reader& reader) { return reader.getSessionFromId(sessionId, digest, userId); });
  }

  // SQL takes no bound parameter for a table name, so it is joined into the statement. A failing
  // ASSERT here leaves only this helper, and the calling test goes on.
  void dropTable(std::string_view table) {
    ASSERT_TRUE(processDatabase().exec("DROP TABLE " + std::string(table), {}).ok());
  }

  test::TempDir dir_;
};

TEST_F(LookupsTest, GetUserOutcomes) {
  const int64_t id = addUser("alice", "scrypt:32768:8:1$salt$abcd", "1700000001");
  UserRecord user;
  ASSERT_TRUE(getUser(id, &user).ok());
  EXPECT_EQ(user.created, "1700000001");
  EXPECT_EQ(user.username, "alice");
  EXPECT_EQ(user.password, "scrypt:32768:8:1$salt$abcd");

  // The stale values show that a lookup without a row clears its outputs and does not merely leave
  // them alone.
  user = {"stale", "stale", "stale"};
  Status missing = getUser(id + 1, &user);
  EXPECT_TRUE(missing.isNoRow());
  EXPECT_EQ(missing.message(), "sql: no rows in result set");
  EXPECT_EQ(user.username, "");
  EXPECT_EQ(user.created, "");

  // A NULL where text is read is a failure, not "no row", and leaves nothing half-read.
  ASSERT_TRUE(processDatabase().exec("CREATE TABLE users_copy AS SELECT * FROM users", {}).ok());
  dropTable("users");
  // This replacement table has no NOT NULL on its text columns, so it accepts the NULLs inserted
  // next.
  ASSERT_TRUE(processDatabase()
                  .exec("CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, password "
                        "TEXT, created TEXT)",
                        {})
                  .ok());
  ASSERT_TRUE(processDatabase()
                  .exec("INSERT INTO users VALUES (1, 'bob', NULL, '5'), (2, NULL, 'h', '5')", {})
                  .ok());
  // Row 1 has a NULL password after a readable name, row 2 a NULL name. For row 1 the lookup must
  // therefore not hand back 'bob' although that column could be read.
  for (int64_t broken : {1, 2}) {
    user = {"stale", "stale", "stale"};
    Status failed = getUser(broken, &user);
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(failed.isNoRow());
    EXPECT_EQ(user.username, "") << "outputs are zero on failure";
    EXPECT_EQ(user.created, "");
  }
}

TEST_F(LookupsTest, GetNoteOutcomes) {
  const int64_t owner = addUser("alice");
  const int64_t id = addNote(owner, std::string_view("title"), std::string_view("body"));
  NoteRecord note;
  ASSERT_TRUE(getNote(id, &note).ok());
  EXPECT_EQ(note.creator, owner);
  EXPECT_EQ(note.created, "100");
  EXPECT_EQ(note.edited, "200");
  EXPECT_EQ(note.content, "body");
  EXPECT_EQ(note.title, "title");

  // The record still holds the first note here, so the zero checks below show that it was cleared.
  EXPECT_TRUE(getNote(id + 1, &note).isNoRow());
  EXPECT_EQ(note.creator, 0);
  EXPECT_EQ(note.title, "");

  // The notes table takes a NULL title as it stands, so unlike users it needs no replacement.
  // Creator and content are readable in this row, yet must come back as zero and empty.
  const int64_t nullTitle = addNote(owner, nullptr, std::string_view("body"));
  Status failed = getNote(nullTitle, &note);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.isNoRow());
  EXPECT_EQ(note.creator, 0) << "outputs are zero on failure";
  EXPECT_EQ(note.content, "");
}

TEST_F(LookupsTest, SpaceCountsCharactersAndNoteCountCountsNotes) {
  const int64_t owner = addUser("alice");
  const int64_t other = addUser("bob");
  // Starts at -1 so that an output the lookup never wrote cannot pass for a real 0.
  int64_t space = -1, count = -1;
  ASSERT_TRUE(getSpace(owner, &space).ok());
  ASSERT_TRUE(getNoteCount(owner, &count).ok());
  EXPECT_EQ(space, 0);
  EXPECT_EQ(count, 0);

  addNote(owner, std::string_view("ab"), std::string_view("h\u00E9llo"));  // héllo: 6 bytes
  ASSERT_TRUE(getSpace(owner, &space).ok());
  // 2 for "ab" and 5 for the characters of héllo; counting bytes would give 8.
  EXPECT_EQ(space, 7);
  // LENGTH stops at a NUL: "x\0yz" counts 1.
  addNote(owner, std::string_view("x\0yz", 4), std::string_view(""));
  // The 20 characters of this note belong to the other account and must show in neither of the
  // owner's figures.
  addNote(other, std::string_view("not counted"), std::string_view("for alice"));
  ASSERT_TRUE(getSpace(owner, &space).ok());
  ASSERT_TRUE(getNoteCount(owner, &count).ok());
  // The 7 from before, 1 for the title cut at its NUL and 0 for the empty content.
  EXPECT_EQ(space, 8);
  EXPECT_EQ(count, 2);

  // An id that no account has gives ok and zero, just like an account without notes, and not "no
  // row".
  const int64_t nobody = other + 100;
  ASSERT_TRUE(getSpace(nobody, &space).ok());
  ASSERT_TRUE(getNoteCount(nobody, &count).ok());
  EXPECT_EQ(space, 0);
  EXPECT_EQ(count, 0);

  // With spaces gone as well, getSpace falls back on summing the notes, which is why its error
  // below names notes and not spaces.
  dropTable("spaces");
  dropTable("notes");
  space = count = 5;
  EXPECT_EQ(getSpace(owner, &space).message(), "no such table: notes");
  EXPECT_EQ(getNoteCount(owner, &count).message(), "no such table: notes");
  EXPECT_EQ(space, 0);
  EXPECT_EQ(count, 0);
}

// The kept per-account use must equal the sum over the account's notes after any change to
// them, NULL values and NUL characters included.
TEST_F(LookupsTest, KeptSpaceFollowsEveryChangeToNotes) {
  const int64_t alice = addUser("alice");
  const int64_t bob = addUser("bob");
  // The reference value, worked out from the notes themselves. In SQL a NULL title or content
  // makes the whole sum of that row NULL, and SUM skips it, so such a note counts nothing.
  // COALESCE turns the NULL that SUM gives for no rows into 0.
  auto summed = [](int64_t user) {
    int64_t sum = -1;
    EXPECT_TRUE(processDatabase()
                    .queryRow("SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) FROM "
                              "notes WHERE creator = ?",
                              {user}, [&](const Rows& r) { return r.readInt(0, &sum); })
                    .ok());
    return sum;
  };
  // Checks both accounts after each step, since moving a note must lower one figure and raise the
  // other.
  auto expectKeptEqualsSummed = [&](const char* step) {
    for (int64_t user : {alice, bob}) {
      int64_t kept = -1;
      ASSERT_TRUE(getSpace(user, &kept).ok()) << step;
      EXPECT_EQ(kept, summed(user)) << step << ", user " << user;
    }
  };
  // After the three inserts alice stands at 7 (5 + 2, and nothing for the note with the NULL
  // title) and bob at 3 (1 up to the NUL, and 2).
  const int64_t first = addNote(alice, std::string_view("h\u00E9llo"), std::string_view("ab"));
  const int64_t second = addNote(alice, nullptr, std::string_view("counts nothing"));
  addNote(bob, std::string_view("x\0yz", 4), std::string_view("12"));
  expectKeptEqualsSummed("inserts");
  auto run = [](std::string_view sql, std::initializer_list<Param> params) {
    ASSERT_TRUE(processDatabase().exec(sql, params).ok()) << sql;
  };
  // Brings the first note from 7 to 22: 21 characters of content and 1 of title.
  run("UPDATE notes SET content = ?, title = ? WHERE id = ?",
      {std::string_view("a much longer content"), std::string_view("t"), first});
  // Goes from NULL to a value: the note counted nothing before and now counts 11 + 14 = 25.
  run("UPDATE notes SET title = ? WHERE id = ?", {std::string_view("now counted"), second});
  // The opposite change: the NULL content takes all 22 characters of the first note away, its
  // title included, which leaves alice at 25.
  run("UPDATE notes SET content = NULL WHERE id = ?", {first});
  expectKeptEqualsSummed("updates");
  // Only the creator changes, so the note's 25 must leave alice, now at 0, and reach bob, now at
  // 28.
  run("UPDATE notes SET creator = ? WHERE id = ?", {bob, second});
  expectKeptEqualsSummed("a note moved to another account");
  run("DELETE FROM notes WHERE id = ?", {second});
  expectKeptEqualsSummed("a deletion");
  // The note left here has NULL content and already counts nothing, so deleting it must leave the
  // figure at 0.
  run("DELETE FROM notes WHERE creator = ?", {alice});
  expectKeptEqualsSummed("every note of an account");
}

TEST_F(LookupsTest, FilesWithoutKeptSpaceAreSummed) {
  const int64_t alice = addUser("alice");
  addNote(alice, std::string_view("ab"), std::string_view("cde"));
  dropTable("spaces");
  int64_t space = -1;
  ASSERT_TRUE(getSpace(alice, &space).ok());
  // 2 + 3 characters, summed from the notes because the table of kept figures is gone.
  EXPECT_EQ(space, 5);
}

TEST_F(LookupsTest, UsernameLookupLowersTheArgumentBySimpleCaseMapping) {
  const int64_t alice = addUser("alice");
  const int64_t kate = addUser("kate");
  const int64_t istanbul = addUser("istanbul");
  // Stored with a capital and still found as "bob" below, so the stored name is lowered too, not
  // just the argument.
  const int64_t bob = addUser("Bob");
  addUser("\u00C9mile");  // Émile: SQLite's lower() leaves the É as it is
  struct Case {
    const char* asked;
    bool taken;
    int64_t id;
  };
  // The empty name and "alic" show that whole names are compared, not beginnings.
  const Case cases[] = {
      {"alice", true, alice},
      {"ALICE", true, alice},
      {"Alice", true, alice},
      {"bob", true, bob},
      {"BOB", true, bob},
      {"\u212Aate", true, kate},          // U+212A KELVIN SIGN lowers to k
      {"\u0130stanbul", true, istanbul},  // U+0130 lowers to plain i (simple mapping)
      {"\u00C9mile", false, 0},           // never found: É is not lowered in the table
      {"\u00E9mile", false, 0},
      {"carol", false, 0},
      {"", false, 0},
      {"alic", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    int64_t id = -1;
    // Starts as the opposite of what is expected, so a lookup that leaves the flag unwritten fails
    // the case.
    bool taken = !c.taken;
    // A free name is an ok status with taken false and id 0; unlike the other lookups, this one
    // does not report "no row".
    Status status = checkUsernameTaken(c.asked, &id, &taken);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(id, c.id);
  }
}

// When the query fails the flag says taken, so a caller that looks at the flag alone will not
// treat the name as free.
TEST_F(LookupsTest, UsernameLookupFailureReportsTaken) {
  addUser("alice");
  dropTable("users");
  int64_t id = -1;
  bool taken = false;
  Status status = checkUsernameTaken("alice", &id, &taken);
  EXPECT_EQ(status.message(), "no such table: users");
  EXPECT_FALSE(status.isNoRow());
  EXPECT_TRUE(taken);
  EXPECT_EQ(id, 0);
}

TEST_F(LookupsTest, SessionsAreFoundByTheDigestOfTheirToken) {
  // The session column holds the digest, and id is the user's, so this row is session 7 of user 3.
  ASSERT_TRUE(processDatabase()
                  .exec("INSERT INTO sessions (sessionid, session, id, device) VALUES (7, ?, 3, "
                        "'phone')",
                        {kAbcDigest})
                  .ok());
  int64_t sessionId = -1, userId = -1;
  ASSERT_TRUE(getSession("abc", &sessionId, &userId).ok());
  EXPECT_EQ(sessionId, 7);
  EXPECT_EQ(userId, 3);

  std::string digest;
  // The way back from a session id yields the stored digest, not the token.
  ASSERT_TRUE(getSessionFromId(7, &digest, &userId).ok());
  EXPECT_EQ(digest, kAbcDigest);
  EXPECT_EQ(userId, 3);

  // Tokens compare exactly, and the stored digest is not itself a token.
  for (std::string_view wrong : {std::string_view("ABC"), std::string_view("abc "), kAbcDigest}) {
    SCOPED_TRACE(wrong);
    // Reset on each round, so that the zeros below come from this lookup and not from the one
    // before.
    sessionId = userId = -1;
    EXPECT_TRUE(getSession(wrong, &sessionId, &userId).isNoRow());
    EXPECT_EQ(sessionId, 0);
    EXPECT_EQ(userId, 0);
  }
  digest = "stale";
  EXPECT_TRUE(getSessionFromId(8, &digest, &userId).isNoRow());
  EXPECT_EQ(digest, "");
  EXPECT_EQ(userId, 0);
}

TEST_F(LookupsTest, EveryLookupFailsWithoutTables) {
  for (const char* table : {"users", "notes", "sessions", "spaces"}) dropTable(table);
  UserRecord user;
  NoteRecord note;
  int64_t a = 0, b = 0;
  bool taken = false;
  std::string digest;
  // Some outputs are shared between the calls, which does no harm because only the statuses are
  // checked.
  const Status results[] = {
      getUser(1, &user),
      getNote(1, &note),
      getSpace(1, &a),
      getNoteCount(1, &a),
      checkUsernameTaken("alice", &a, &taken),
      getSession("abc", &a, &b),
      getSessionFromId(1, &digest, &b),
  };
  for (const Status& status : results) {
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.isNoRow());
    // Only the common part of the message is compared, since the table it names differs from
    // lookup to lookup.
    EXPECT_NE(status.message().find("no such table"), std::string::npos) << status.message();
  }
}

}  // namespace
}  // namespace qm::storage
