// Exporting all notes of an account and importing such a list, end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

// Notes go in as JSON text through NoteClient and come back by export, by listing or by direct
// SQL, and the tests compare the two sides. The fixture tests share the server behind server_, so
// each works in accounts with names of its own and restricts its counts and updates to them. The
// failure test starts a separate server, because it puts a trigger on the notes table.
class ImportExportTest : public SharedNoteServerTest {};

// Builds one list element without the surrounding brackets; callers join elements with commas and
// add the brackets themselves. All four values pass through jsonString, so times travel as JSON
// strings: created 10 becomes "created":"10".
std::string noteJson(const std::string& created, const std::string& edited,
                     const std::string& title, const std::string& content) {
  return "{\"created\":" + jsonString(created) + ",\"edited\":" + jsonString(edited) +
         ",\"title\":" + jsonString(title) + ",\"content\":" + jsonString(content) + "}";
}

struct ExportedNote {
  int64_t id = 0;
  std::string created, edited, title, content;
};

// Reads the export strictly. A missing member or one of the wrong type makes Boost.JSON throw,
// which ends the test, while a failed EXPECT only marks it and reading goes on.
std::vector<ExportedNote> exported(const NoteClient& client) {
  HttpResponse response = client.exportNotes();
  EXPECT_EQ(response.status, 200) << response.body;
  std::vector<ExportedNote> notes;
  boost::json::value parsed = parseJson(response.body);
  // gtest's ASSERT macros work only in functions returning void, so the failure is recorded by
  // hand and an empty list goes back; the callers' size checks then fail too.
  if (!parsed.is_array()) {
    ADD_FAILURE() << "export is not an array: " << response.body;
    return notes;
  }
  for (const boost::json::value& element : parsed.as_array()) {
    const boost::json::object& object = element.as_object();
    EXPECT_EQ(object.size(), 5u) << response.body;
    // to_number would also accept a double with a whole value, such as 5.0, so the integer kind is
    // checked separately.
    EXPECT_TRUE(object.at("id").is_int64()) << response.body;
    notes.push_back(
        {object.at("id").to_number<int64_t>(), std::string(object.at("created").as_string()),
         std::string(object.at("edited").as_string()), std::string(object.at("title").as_string()),
         std::string(object.at("content").as_string())});
  }
  return notes;
}

TEST_F(ImportExportTest, EmptyAccountsExportAnEmptyArrayAndEmptyImportsStoreNothing) {
  NoteClient client = account("empty");
  HttpResponse response = client.exportNotes();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  // A JSON null counts as an empty list, and blanks around either form are allowed. A text with no
  // JSON value in it is refused, as BadListsStoreNothing checks.
  for (const char* text : {"[]", "null", " [ ] ", "null\n"}) {
    HttpResponse imported = client.importNotes(text);
    EXPECT_EQ(imported.status, 200) << text;
    EXPECT_EQ(imported.body, kSuccessBody) << text;
  }
  EXPECT_EQ(client.exportNotes().body, "[]");
}

TEST_F(ImportExportTest, ExportIsOrderedByEditedWithAllColumns) {
  NoteClient client = account("order");
  // The edit times are chosen so that no other order passes for the right one: by edited, latest
  // first, it is newest, middle, oldest; by id or by created, highest first, it is middle, newest,
  // oldest.
  ASSERT_EQ(client
                .importNotes("[" + noteJson("10", "100", "oldest", "a") + "," +
                             noteJson("20", "300", "newest", "<b>") + "," +
                             noteJson("30", "200", "middle", "c") + "]")
                .status,
            200);
  std::vector<ListedNote> listed = client.list();  // import order, highest id first
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].title, "middle");
  EXPECT_EQ(listed[2].title, "oldest");

  // Members in key order, times as strings, text escaped.
  auto id = [&](const std::string& title) {
    for (const ListedNote& note : listed) {
      if (note.title == title) return std::to_string(note.id);
    }
    // An unknown title yields a question mark, so the body comparison below fails and prints both
    // texts.
    return std::string("?");
  };
  EXPECT_EQ(client.exportNotes().body,
            "[{\"content\":\"\\u003cb\\u003e\",\"created\":\"20\",\"edited\":\"300\",\"id\":" +
                id("newest") +
                ",\"title\":\"newest\"},"
                "{\"content\":\"c\",\"created\":\"30\",\"edited\":\"200\",\"id\":" +
                id("middle") +
                ",\"title\":\"middle\"},"
                "{\"content\":\"a\",\"created\":\"10\",\"edited\":\"100\",\"id\":" +
                id("oldest") + ",\"title\":\"oldest\"}]");
}

TEST_F(ImportExportTest, ExportImportsIntoAnotherAccountWithNewIds) {
  NoteClient source = account("source");
  NoteClient target = account("target");
  for (const char* title : {"one", "two", "three"}) source.create(title);
  // The listing has the highest id first, here three, two, one, so index 1 is the note "two"
  // edited below.
  std::vector<ListedNote> sourceNotes = source.list();
  DatabaseFile db(*server_);
  // Distinct edit times, so the export order is fixed: "two" was edited last.
  const std::string ofSource =
      " AND creator = (SELECT id FROM users WHERE username = '" + source.username() + "')";
  // Edit times become 5 followed by the id: id 1 gets 51 and id 3 gets 53. The second spelling
  // uses PostgreSQL's convert_to, which yields bytes where the first yields text.
  db.exec("UPDATE notes SET edited = " + forEngine("'5' || id", "convert_to('5' || id, 'UTF8')") +
          " WHERE title IN ('one', 'three')" + ofSource);
  // The accented letter and the line end give the round trip content that JSON has to carry
  // intact.
  ASSERT_EQ(source.editNote(std::to_string(sourceNotes[1].id), "two", "body \u00e9\n").status, 200);
  // Runs after editNote, so the 9 goes in front of the edit time that call left. Compared as text,
  // a leading 9 sorts above the leading 5 of the other two.
  db.exec("UPDATE notes SET edited = '9' || edited WHERE title = 'two'" + ofSource);

  HttpResponse exportReply = source.exportNotes();
  ASSERT_EQ(exportReply.status, 200);
  HttpResponse imported = target.importNotes(exportReply.body);
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, kSuccessBody);

  std::vector<ExportedNote> before = exported(source);
  std::vector<ExportedNote> after = exported(target);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].title);
    EXPECT_EQ(after[i].created, before[i].created);
    EXPECT_EQ(after[i].edited, before[i].edited);
    EXPECT_EQ(after[i].title, before[i].title);
    EXPECT_EQ(after[i].content, before[i].content);
    // The exported elements carry the source's ids, so this fails if the import reuses them
    // instead of assigning its own.
    for (const ExportedNote& original : before) EXPECT_NE(after[i].id, original.id);
  }
  EXPECT_EQ(after[0].title, "two");
  // Imported in export order, so the listing shows the least recently edited first.
  std::vector<ListedNote> targetNotes = target.list();
  ASSERT_EQ(targetNotes.size(), 3u);
  EXPECT_EQ(targetNotes[0].title, before[2].title);
  EXPECT_EQ(targetNotes[2].title, "two");
  // The source is untouched.
  EXPECT_EQ(source.list(), sourceNotes);
}

TEST_F(ImportExportTest, ImportTakesValuesAsGivenAndIgnoresOtherKeys) {
  NoteClient client = account("values");
  NoteClient other = account("bystander");
  const std::string text =
      "[{\"id\":1,\"creator\":999,\"extra\":[1],\"created\":1700000000,\"edited\":true,"
      "\"title\":12.5,\"content\":false},"
      "{\"created\":\"x\",\"edited\":\"\",\"title\":\"\\u00e9\",\"content\":\"\"}]";
  HttpResponse imported = client.importNotes(text);
  EXPECT_EQ(imported.status, 200) << imported.body;
  DatabaseFile db(*server_);
  // Finding both rows under the importing account shows that the creator 999 in the text had no
  // effect. Ordering by id gives the order of the list.
  auto rows = db.rows(
      "SELECT created, edited, title, content, " + storedTypeSql("content") +
          " FROM notes WHERE creator = (SELECT id FROM users WHERE username = ?) ORDER BY id",
      client.username());
  const std::vector<std::vector<std::string>> expected = {
      // Numbers are bound as doubles, booleans as 1 and 0; the text columns keep them as text.
      {"1700000000.0", "1", "12.5", "0", storedTextType()},
      {"x", "", "\xC3\xA9", "", storedTextType()},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(db.noteCount(other.username()), 0);
  // The export helper insists on strings for the times, title and content, so this also shows that
  // values given as numbers and booleans are exported as strings.
  EXPECT_EQ(exported(client).size(), 2u);
}

// Every element is checked before anything is stored: one bad element refuses the whole list.
TEST_F(ImportExportTest, BadListsStoreNothing) {
  NoteClient client = account("strict");
  const std::string good = noteJson("1", "1", "good", "kept?");
  // Where the good note stands ahead of the bad part, an import that stored while checking would
  // leave a row for the count below to find. Null, arrays, objects and absent members are refused
  // as values, though numbers and booleans are accepted in the test above. 1e400 is beyond the
  // range of a double, about 1.8e308.
  const std::vector<std::string> badTexts = {
      "",
      "   ",
      "not json",
      "{\"created\":\"1\",\"edited\":\"1\",\"title\":\"t\",\"content\":\"c\"}",  // no array
      "\"[]\"",
      "42",
      "[" + good + "] trailing",
      "[" + good + "][]",
      "[" + good + ",",
      "[" + good + ",7," + good + "]",
      "[" + good + ",null]",
      "[" + good + ",[]]",
      "[" + good + ",{\"created\":\"1\",\"edited\":\"1\",\"title\":{},\"content\":\"c\"}]",
      "[" + good + ",{\"created\":\"1\",\"edited\":\"1\",\"title\":\"t\",\"content\":[]}]",
      "[" + good + ",{\"created\":null,\"edited\":\"1\",\"title\":\"t\",\"content\":\"c\"}]",
      "[" + good + ",{\"created\":\"1\",\"title\":\"t\",\"content\":\"c\"}]",
      "[" + good + ",{\"created\":\"1\",\"edited\":\"1\",\"content\":\"c\"}]",
      "[" + good + ",{\"created\":\"1\",\"edited\":\"1\",\"title\":\"t\"}]",
      "[" + good + ",{}," + good + "]",
      "[1e400]",
  };
  for (const std::string& text : badTexts) {
    HttpResponse response = client.importNotes(text);
    EXPECT_EQ(response.status, 400) << text;
    EXPECT_EQ(response.body, errorBody("Invalid JSON")) << text;
  }
  DatabaseFile db(*server_);
  EXPECT_EQ(db.noteCount(client.username()), 0);
  // Not limited to one account: it covers whatever rows the shared server holds at this point.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM notes WHERE title IS NULL OR content IS NULL OR "
                     "created IS NULL OR edited IS NULL"),
            "0");
}

TEST_F(ImportExportTest, AuthenticationComesBeforeParsing) {
  // Both the key and the note text are bad, so the status tells which check came first: 401 for
  // the session, 400 had the text been parsed before it.
  HttpResponse response = server_->post(
      "/api/importnotes", "{\"secretKey\":\"nobody\",\"notes\":\"this is not json\"}");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, errorBody("Invalid session"));
}

TEST_F(ImportExportTest, ImportingTwiceStoresTwice) {
  NoteClient client = account("twice");
  const std::string text = "[" + noteJson("1", "2", "a", "b") + "]";
  ASSERT_EQ(client.importNotes(text).status, 200);
  ASSERT_EQ(client.importNotes(text).status, 200);
  std::vector<ListedNote> notes = client.list();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].id, notes[1].id);
}

TEST_F(ImportExportTest, LargeImportIsStoredWhole) {
  NoteClient client = account("large");
  constexpr int kNotes = 5000;
  std::string text = "[";
  for (int i = 0; i < kNotes; ++i) {
    if (i > 0) text += ",";
    // The offset gives all edit times seven digits, 1000000 to 1004999, so text order and number
    // order agree. Without it, 999 would sort above 1000 as text.
    text += noteJson(std::to_string(i), std::to_string(1000000 + i), "t" + std::to_string(i),
                     "content of note " + std::to_string(i));
  }
  text += "]";
  HttpResponse imported = client.importNotes(text);
  EXPECT_EQ(imported.status, 200) << imported.body;
  std::vector<ExportedNote> notes = exported(client);
  ASSERT_EQ(notes.size(), static_cast<size_t>(kNotes));
  // The export starts with the latest edit, so the last note imported, t4999, comes first and note
  // 0 comes last.
  EXPECT_EQ(notes.front().title, "t" + std::to_string(kNotes - 1));
  EXPECT_EQ(notes.back().content, "content of note 0");
}

// A database failure part-way through an import stores none of its notes.
TEST(ImportFailureTest, FailedInsertStoresNothing) {
  TestServer server;
  NoteClient client(server, "halfway");
  DatabaseFile db(server);
  // The trigger refuses only the row titled "refused", the second of three. The first insert has
  // succeeded by then, so a count of 0 below means it was undone.
  db.refuseWrites("refuse", "BEFORE INSERT", "notes", "refused by trigger",
                  "NEW.title = 'refused'");
  HttpResponse response = client.importNotes("[" + noteJson("1", "1", "first", "") + "," +
                                             noteJson("1", "1", "refused", "") + "," +
                                             noteJson("1", "1", "third", "") + "]");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, internalErrorBody("UNKNOWN-API-IMPORTNOTES-DBINSERT"));
  EXPECT_NE(server.log().find("[ERROR] Unknown in /api/importnotes Exec() at"), std::string::npos)
      << server.log();
  EXPECT_NE(server.log().find("refused by trigger"), std::string::npos);
  EXPECT_EQ(db.noteCount(client.username()), 0);
  // The failed import holds no lock: the account works on.
  EXPECT_EQ(client.importNotes("[" + noteJson("1", "1", "after", "") + "]").status, 200);
  // Exactly one note: the new one went in with the trigger still in place, and nothing of the
  // failed import appeared with it.
  EXPECT_EQ(db.noteCount(client.username()), 1);
}

}  // namespace
}  // namespace qm::test
