// Creating, editing, listing, reading and removing notes, end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

std::string idText(int64_t id) { return std::to_string(id); }

class NotesTest : public SharedNoteServerTest {};

TEST_F(NotesTest, CreateListReadEditRemove) {
  NoteClient alice = account("alice");
  EXPECT_TRUE(alice.list().empty());
  EXPECT_EQ(alice.call("/api/listnotes").body, "[]");

  int64_t first = alice.create("first");
  int64_t second = alice.create("second");
  int64_t third = alice.create("third");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  std::vector<ListedNote> expected = {{third, "third"}, {second, "second"}, {first, "first"}};
  EXPECT_EQ(alice.list(), expected);
  EXPECT_EQ(alice.call("/api/listnotes").body,
            "[{\"id\":" + idText(third) + ",\"title\":\"third\"},{\"id\":" + idText(second) +
                ",\"title\":\"second\"},{\"id\":" + idText(first) + ",\"title\":\"first\"}]");

  // A new note has an empty content.
  HttpResponse read = alice.readNote(idText(second));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"content\":\"\"}");
  EXPECT_EQ(read.header("content-type"), "application/json; charset=utf-8");

  HttpResponse edited = alice.editNote(idText(second), "renamed", "line one\nline \"two\"");
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body, kSuccessBody);
  EXPECT_EQ(alice.readNote(idText(second)).body, "{\"content\":\"line one\\nline \\\"two\\\"\"}");
  expected[1].title = "renamed";
  EXPECT_EQ(alice.list(), expected);

  HttpResponse removed = alice.removeNote(idText(second));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, kSuccessBody);
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(alice.list(), expected);

  // The removed id is gone for every route.
  for (const HttpResponse& response :
       {alice.readNote(idText(second)), alice.editNote(idText(second), "x", "y"),
        alice.removeNote(idText(second))}) {
    EXPECT_EQ(response.status, 422);
    EXPECT_EQ(response.body, errorBody("Note not found"));
  }
}

TEST_F(NotesTest, NewNoteStoresEmptyContentAndCreationTimes) {
  NoteClient bob = account("bob");
  const int64_t before = std::time(nullptr);
  int64_t id = bob.create("");
  const int64_t after = std::time(nullptr);
  DatabaseFile db(*server_);
  auto rows = db.rows("SELECT title, content, " + storedTypeSql("content") +
                          ", created, edited FROM notes WHERE id = ?",
                      idText(id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "");
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][2], storedTextType());  // the empty string, not NULL
  EXPECT_EQ(rows[0][3], rows[0][4]);
  EXPECT_GE(std::stoll(rows[0][3]), before);
  EXPECT_LE(std::stoll(rows[0][3]), after);
}

TEST_F(NotesTest, EditKeepsCreatedAndMovesEdited) {
  NoteClient carol = account("carol");
  int64_t id = carol.create("same");
  DatabaseFile db(*server_);
  db.exec("UPDATE notes SET created = '100', edited = '100' WHERE id = " + idText(id));
  const int64_t before = std::time(nullptr);
  // The same title and content as stored still counts as an edit.
  EXPECT_EQ(carol.editNote(idText(id), "same", "").status, 200);
  auto rows = db.rows("SELECT created, edited FROM notes WHERE id = ?", idText(id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "100");
  EXPECT_GE(std::stoll(rows[0][1]), before);
}

TEST_F(NotesTest, ListingShowsOnlyTheCallersNotes) {
  NoteClient dave = account("dave");
  NoteClient erin = account("erin");
  int64_t daves = dave.create("dave's");
  int64_t erins = erin.create("erin's");
  EXPECT_EQ(dave.list(), (std::vector<ListedNote>{{daves, "dave's"}}));
  EXPECT_EQ(erin.list(), (std::vector<ListedNote>{{erins, "erin's"}}));
}

// Another account's note: reading refuses with 422, editing and removing with 403, and the
// note stays as it was.
TEST_F(NotesTest, AnotherAccountsNoteIsRefused) {
  NoteClient owner = account("owner");
  NoteClient other = account("other");
  int64_t id = owner.create("mine");
  ASSERT_EQ(owner.editNote(idText(id), "mine", "secret").status, 200);

  struct Case {
    const char* route;
    HttpResponse response;
    int status;
  };
  const std::vector<Case> cases = {
      {"readnote", other.readNote(idText(id)), 422},
      {"editnote", other.editNote(idText(id), "stolen", "gone"), 403},
      {"removenote", other.removeNote(idText(id)), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_EQ(c.response.body, errorBody("Note does not belong to user"));
  }
  EXPECT_EQ(owner.readNote(idText(id)).body, "{\"content\":\"secret\"}");
  EXPECT_EQ(owner.list(), (std::vector<ListedNote>{{id, "mine"}}));
}

TEST_F(NotesTest, UnknownNoteIdsAreNotFound) {
  NoteClient frank = account("frank");
  frank.create("only");
  // -0.5 truncates to 0, which no note has; 1e300 lies outside the 64-bit range.
  for (const char* noteId : {"999999999", "-0.5", "0", "-7", "1e300", "-1e300"}) {
    SCOPED_TRACE(noteId);
    for (const HttpResponse& response :
         {frank.readNote(noteId), frank.editNote(noteId, "t", "c"), frank.removeNote(noteId)}) {
      EXPECT_EQ(response.status, 422);
      EXPECT_EQ(response.body, errorBody("Note not found"));
    }
  }
  EXPECT_EQ(frank.list().size(), 1u);
}

TEST_F(NotesTest, NoteIdsAreTruncatedTowardZero) {
  NoteClient grace = account("grace");
  int64_t id = grace.create("note");
  ASSERT_EQ(grace.editNote(idText(id), "note", "body").status, 200);
  EXPECT_EQ(grace.readNote(idText(id) + ".5").body, "{\"content\":\"body\"}");
  EXPECT_EQ(grace.editNote(idText(id) + ".9", "note", "edited by 9").status, 200);
  EXPECT_EQ(grace.readNote(idText(id)).body, "{\"content\":\"edited by 9\"}");
  // The fraction never rounds up to the next id.
  int64_t next = grace.create("next");
  ASSERT_EQ(next, id + 1) << "ids of one account's consecutive notes are consecutive here";
  EXPECT_EQ(grace.removeNote(idText(id) + ".2").status, 200);
  EXPECT_EQ(grace.list(), (std::vector<ListedNote>{{next, "next"}}));
}

TEST_F(NotesTest, RefusesBadBodiesAndUnknownSessions) {
  NoteClient heidi = account("heidi");
  int64_t id = heidi.create("kept");
  const std::vector<std::string> routes = {"/api/newnote",    "/api/editnote",   "/api/listnotes",
                                           "/api/readnote",   "/api/removenote", "/api/exportnotes",
                                           "/api/importnotes"};
  const std::string unknownToken = "{\"secretKey\":\"" + std::string(512, 'A') +
                                   "\",\"noteName\":\"n\",\"noteId\":" + idText(id) +
                                   ",\"title\":\"t\",\"content\":\"c\",\"notes\":\"[]\"}";
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    for (const std::string& body : {std::string(), std::string("[]"), std::string("{\"a\":")}) {
      HttpResponse response = server_->post(route, body);
      EXPECT_EQ(response.status, 400) << body;
      EXPECT_EQ(response.body, errorBody("Invalid JSON")) << body;
    }
    HttpResponse response = server_->post(route, unknownToken);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, errorBody("Invalid session"));
  }
  EXPECT_EQ(heidi.list(), (std::vector<ListedNote>{{id, "kept"}}));
  EXPECT_EQ(heidi.readNote(idText(id)).body, "{\"content\":\"\"}");
}

TEST_F(NotesTest, TitlesAndContentsAreEscapedInReplies) {
  NoteClient ivan = account("ivan");
  int64_t id = ivan.create("<a&b>");
  ASSERT_EQ(ivan.editNote(idText(id), "<a&b>", "x<y>&z\u2028").status, 200);
  EXPECT_EQ(ivan.call("/api/listnotes").body,
            "[{\"id\":" + idText(id) + ",\"title\":\"\\u003ca\\u0026b\\u003e\"}]");
  EXPECT_EQ(ivan.readNote(idText(id)).body, "{\"content\":\"x\\u003cy\\u003e\\u0026z\\u2028\"}");
  // Stored as given, not escaped.
  DatabaseFile db(*server_);
  EXPECT_EQ(db.value("SELECT title FROM notes WHERE id = ?", idText(id)), "<a&b>");
}

// ---------------------------------------------------------------------------------------
// The storage quota: MAX_STORAGE 100.

class QuotaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestServer::Options options;
    options.maxStorage = 100;
    server_ = new TestServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static NoteClient account(const std::string& prefix) {
    static int counter = 0;
    return NoteClient(*server_, prefix + std::to_string(++counter));
  }
  static int newNoteStatus(const NoteClient& client, const std::string& title) {
    HttpResponse response = client.newNote(title);
    if (response.status == 403) {
      EXPECT_EQ(response.body, errorBody("Storage limit reached"));
    }
    return response.status;
  }
  static TestServer* server_;
};
TestServer* QuotaTest::server_ = nullptr;

TEST_F(QuotaTest, TheLimitItselfPassesOneMoreFails) {
  NoteClient client = account("edge");
  client.create(std::string(95, 'x'));
  EXPECT_EQ(newNoteStatus(client, "123456"), 403);  // 101
  EXPECT_EQ(newNoteStatus(client, "12345"), 200);   // exactly 100
  EXPECT_EQ(newNoteStatus(client, ""), 200);        // still 100
  EXPECT_EQ(newNoteStatus(client, "1"), 403);
  DatabaseFile db(*server_);
  EXPECT_EQ(db.storageUsed(client.username()), 100);
  EXPECT_EQ(db.noteCount(client.username()), 3);
}

// A new title counts its UTF-8 bytes; once stored it counts its characters.
TEST_F(QuotaTest, TitlesCountBytesAtCreationAndCharactersOnceStored) {
  const std::string threeTwoByteChars = "\xC3\xA9\xC3\xA9\xC3\xA9";  // "ééé": 6 bytes
  NoteClient refused = account("bytes");
  refused.create(std::string(95, 'x'));
  EXPECT_EQ(newNoteStatus(refused, threeTwoByteChars), 403);  // 95 + 6 bytes

  NoteClient accepted = account("chars");
  accepted.create(std::string(94, 'x'));
  EXPECT_EQ(newNoteStatus(accepted, threeTwoByteChars), 200);  // 94 + 6 bytes = 100
  DatabaseFile db(*server_);
  EXPECT_EQ(db.storageUsed(accepted.username()), 97);  // stored as 3 characters
  EXPECT_EQ(newNoteStatus(accepted, "abc"), 200);      // 97 + 3 = 100
  EXPECT_EQ(newNoteStatus(accepted, "a"), 403);
}

TEST_F(QuotaTest, EditsMayPassTheQuotaAndThenCreationIsRefused) {
  NoteClient client = account("edits");
  int64_t id = client.create("small");
  EXPECT_EQ(client.editNote(std::to_string(id), "small", std::string(500, 'c')).status, 200);
  EXPECT_EQ(newNoteStatus(client, ""), 403);  // even an empty title
  // Removing the large note frees its characters and creation passes again.
  EXPECT_EQ(client.removeNote(std::to_string(id)).status, 200);
  EXPECT_EQ(newNoteStatus(client, std::string(100, 'y')), 200);
}

TEST_F(QuotaTest, ImportsMayPassTheQuotaAndThenCreationIsRefused) {
  NoteClient client = account("imports");
  HttpResponse imported =
      client.importNotes("[{\"created\":\"1\",\"edited\":\"1\",\"title\":\"big\",\"content\":" +
                         jsonString(std::string(150, 'c')) + "}]");
  EXPECT_EQ(imported.status, 200) << imported.body;
  DatabaseFile db(*server_);
  EXPECT_EQ(db.storageUsed(client.username()), 153);
  EXPECT_EQ(newNoteStatus(client, ""), 403);
}

// Many creations of one account at once: the quota test and the insert are one step, so the
// account ends exactly as full as sequential creations would leave it, never above the limit.
TEST_F(QuotaTest, ParallelCreationsNeverPassTheQuota) {
  NoteClient client = account("parallel");
  client.create(std::string(93, 'x'));  // room for exactly one more 7-byte title
  DatabaseFile db(*server_);
  constexpr int kRounds = 16;
  constexpr int kThreads = 32;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch start(kThreads);
    std::atomic<int> created{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();  // all requests go out together
        int status = client.newNote("seven.7").status;
        if (status == 200) {
          ++created;
        } else if (status == 403) {
          ++refused;
        } else {
          ++other;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    EXPECT_EQ(db.storageUsed(client.username()), 100);
    // Make room for one again.
    db.exec("DELETE FROM notes WHERE title = 'seven.7'");
  }
}

// ---------------------------------------------------------------------------------------
// The listing reads titles from an index of its own. A file made before that index was part
// of the layout gets it at start-up in place of the one it had, and lists the same notes.

std::vector<std::string> indexesOfNotes(const DatabaseFile& db) {
  std::vector<std::string> names;
  for (const auto& row : db.rows("SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                                 "tbl_name = 'notes' AND sql IS NOT NULL ORDER BY name")) {
    names.push_back(row.at(0));
  }
  return names;
}

TEST(ListingIndex, FileMadeBeforeItGetsItAtStartUp) {
  QM_SQLITE_ONLY("the indexes of database.db");
  TestServer server;
  NoteClient alice(server, "alice");
  NoteClient bob(server, "bob");
  // Titles the reply escapes, and one longer than an index entry holds on its page.
  alice.create("first");
  bob.create("bob's");
  alice.create("<b>\"second\"</b>\n");
  alice.create(std::string(5000, 'x'));
  const std::vector<ListedNote> listed = alice.list();
  ASSERT_EQ(listed.size(), 3u);
  // The indexes of the layout: those of the listing and of the pages of summaries among them.
  const std::vector<std::string> all = {"notes_creator_created_key", "notes_creator_edited",
                                        "notes_creator_edited_key",  "notes_creator_id",
                                        "notes_creator_title",       "notes_creator_title_key"};
  const std::string firstPage =
      alice.call("/api/notes/summaries", R"("order":"title","limit":10,"cursor":"")").body;
  {
    DatabaseFile db(server);
    EXPECT_EQ(indexesOfNotes(db), all);
  }
  server.stop();
  {
    // A file of the versions before: without the indexes added since.
    DatabaseFile db(server);
    for (const char* added : {"notes_creator_title", "notes_creator_edited_key",
                              "notes_creator_created_key", "notes_creator_title_key"}) {
      db.exec(std::string("DROP INDEX ") + added);
    }
  }

  server.restart();
  EXPECT_EQ(alice.list(), listed);
  EXPECT_EQ(bob.list().size(), 1u);
  EXPECT_EQ(alice.call("/api/notes/summaries", R"("order":"title","limit":10,"cursor":"")").body,
            firstPage);
  DatabaseFile db(server);
  // Nothing is dropped: the version before this one finds the file as it expects it.
  EXPECT_EQ(indexesOfNotes(db), all);
  const auto plan =
      db.rows("EXPLAIN QUERY PLAN SELECT id, title FROM notes WHERE creator = 1 ORDER BY id DESC");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].at(3), "SEARCH notes USING COVERING INDEX notes_creator_title (creator=?)");
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("[INFO] Adding the index notes_creator_title to database.db"),
            std::string::npos)
      << server.log();
}

// ---------------------------------------------------------------------------------------
// Internal errors: a database broken underneath the running server.

class BrokenDatabaseTest : public ::testing::Test {
 protected:
  // Expects the 500 reply for `code` and its log line naming `context`.
  void expectInternalError(const HttpResponse& response, const std::string& code,
                           const std::string& context) {
    EXPECT_EQ(response.status, 500) << code;
    EXPECT_EQ(response.body, internalErrorBody(code));
    const std::string log = server_.log();
    const std::string head = "[ERROR] Unknown in " + context + " at ";
    size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << "no line for " << context << " in:\n" << log;
    // The seconds follow, then ":" and the error text.
    size_t colon = log.find(':', at + head.size());
    ASSERT_NE(colon, std::string::npos);
    EXPECT_GT(std::stoll(log.substr(at + head.size(), colon - at - head.size())), 1600000000);
  }
  TestServer server_;
};

TEST_F(BrokenDatabaseTest, MissingNotesTableFailsEveryRoute) {
  NoteClient client(server_, "broken");
  // Created without listing, so the listing and export statements first meet the broken
  // table when they are prepared.
  ASSERT_EQ(client.newNote("note").status, 200);
  DatabaseFile db(server_);
  const std::string noteId = db.value("SELECT MAX(id) FROM notes");
  // On PostgreSQL the search words refer to the notes: their constraint goes with the table.
  db.exec(onPostgres() ? "DROP TABLE notes CASCADE; DROP TABLE spaces"
                       : "DROP TABLE notes; DROP TABLE spaces");
  expectInternalError(client.newNote("n"), "UNKNOWN-API-NEWNOTE-GETSPACE",
                      "/api/newnote getSpace()");
  expectInternalError(client.call("/api/listnotes"), "UNKNOWN-API-LISTNOTES-DBQUERY",
                      "/api/listnotes query");
  expectInternalError(client.readNote(noteId), "UNKNOWN-API-READNOTE-GETNOTE",
                      "/api/readnote getNote()");
  expectInternalError(client.editNote(noteId, "t", "c"), "UNKNOWN-API-EDITNOTE-GETNOTE",
                      "/api/editnote getNote()");
  expectInternalError(client.removeNote(noteId), "UNKNOWN-API-REMOVENOTE-GETNOTE",
                      "/api/removenote getNote()");
  expectInternalError(client.exportNotes(), "UNKNOWN-API-EXPORTNOTES-DBQUERY",
                      "/api/exportnotes query");
  expectInternalError(client.importNotes("[{\"created\":\"1\",\"edited\":\"1\",\"title\":"
                                         "\"t\",\"content\":\"c\"}]"),
                      "UNKNOWN-API-IMPORTNOTES-DBINSERT", "/api/importnotes Exec()");
}

// Writes refused by the database after the note lookup has passed.
TEST_F(BrokenDatabaseTest, FailingWritesAreInternalErrors) {
  NoteClient client(server_, "writes");
  int64_t id = client.create("note");
  DatabaseFile db(server_);
  db.refuseWrites("no_updates", "BEFORE UPDATE", "notes", "no");
  db.refuseWrites("no_deletes", "BEFORE DELETE", "notes", "no");
  db.refuseWrites("no_inserts", "BEFORE INSERT", "notes", "no", "NEW.title = 'refused'");
  const std::string noteId = std::to_string(id);
  expectInternalError(client.editNote(noteId, "t", "c"), "UNKNOWN-API-EDITNOTE-DBUPDATE",
                      "/api/editnote Exec()");
  expectInternalError(client.removeNote(noteId), "UNKNOWN-API-REMOVENOTE-DBDELETE",
                      "/api/removenote Exec()");
  expectInternalError(client.newNote("refused"), "UNKNOWN-API-NEWNOTE-DBINSERT",
                      "/api/newnote Exec()");
  EXPECT_EQ(client.list(), (std::vector<ListedNote>{{id, "note"}}));
}

// Rows whose values fail while they are stepped through: the table replaced by a view whose
// title is computed, for the older note, by a function that raises an error. The newer note
// comes first in both orders, so the failure comes after the first row (a failure before the
// first row is the query's).
TEST_F(BrokenDatabaseTest, FailedSteppingFailsListingAndExport) {
  NoteClient client(server_, "stepping");
  client.create("old");
  client.create("new");
  DatabaseFile db(server_);
  db.exec(
      "UPDATE notes SET edited = '1' WHERE title = 'old';"
      "ALTER TABLE notes RENAME TO stored_notes;"
      "CREATE VIEW notes AS SELECT id, creator, created, edited, content, " +
      forEngine("CASE title WHEN 'old' THEN json('not json' || title) ELSE title END",
                "CASE WHEN title = 'old' THEN convert_to(('not json' || "
                "convert_from(title, 'UTF8'))::json::text, 'UTF8') ELSE title END") +
      " AS title FROM stored_notes");
  expectInternalError(client.call("/api/listnotes"), "UNKNOWN-API-LISTNOTES-ROWERR",
                      "/api/listnotes row iteration");
  expectInternalError(client.exportNotes(), "UNKNOWN-API-EXPORTNOTES-ROWERR",
                      "/api/exportnotes row iteration");
  EXPECT_NE(server_.log().find(forEngine("malformed JSON", "invalid input syntax for type json")),
            std::string::npos)
      << server_.log();
  // The stepping error was reported once, by the reply's line; closing adds no second line.
  EXPECT_EQ(server_.log().find("row defer"), std::string::npos) << server_.log();
}

TEST_F(BrokenDatabaseTest, UnreadableRowsFailListingAndExport) {
  NoteClient client(server_, "nulls");
  client.create("fine");
  DatabaseFile db(server_);
  db.exec("INSERT INTO notes (creator, created, edited, title, content) SELECT creator, " +
          forEngine("'1', '1'", "'1'::bytea, '1'::bytea") + ", NULL, NULL FROM notes LIMIT 1");
  expectInternalError(client.call("/api/listnotes"), "UNKNOWN-API-LISTNOTES-ROWSCAN",
                      "/api/listnotes row scan");
  expectInternalError(client.exportNotes(), "UNKNOWN-API-EXPORTNOTES-ROWSCAN",
                      "/api/exportnotes row scan");
  EXPECT_EQ(server_.log().find("row defer"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
