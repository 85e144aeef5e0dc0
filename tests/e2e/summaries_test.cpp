// POST /api/notes/summaries end to end: its three orders with their ties, the pages and their
// cursors, the previews, and the refusals of bad fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

// Checks the summaries route through accounts made on the fixture's server. The ordering test
// imports five notes with ties, walks them through walk() at several page sizes, then compares one
// whole reply and its cursor byte for byte. The preview test gives one note at a time a content
// and looks its preview up by id. The last test sends bad members and cursors and expects a 400
// naming the field, then a bad session and broken JSON.
class SummariesTest : public SharedNoteServerTest {};

// Gives bare members without braces, so that a caller can join them to a secretKey. An empty
// cursor asks for the first page.
std::string pageRequest(const std::string& order, int limit, const std::string& cursor) {
  return "\"order\":" + jsonString(order) + ",\"limit\":" + std::to_string(limit) +
         ",\"cursor\":" + jsonString(cursor);
}

// Every page of `order`, `limit` notes at a time: the ids in order, checking each page's
// shape on the way.
std::vector<int64_t> walk(const NoteClient& client, const std::string& order, int limit) {
  std::vector<int64_t> ids;
  std::string cursor;
  // The cap turns a cursor that never advances into a failure instead of an endless loop. The five
  // notes of the ordering test, one at a time, need only a handful of pages.
  for (int page = 0; page < 100; ++page) {
    HttpResponse response = client.call("/api/notes/summaries", pageRequest(order, limit, cursor));
    EXPECT_EQ(response.status, 200) << response.body;
    boost::json::value parsed = parseJson(response.body);
    if (!parsed.is_object()) return ids;
    const boost::json::object& reply = parsed.as_object();
    EXPECT_EQ(reply.size(), 2u) << response.body;
    const boost::json::array& notes = reply.at("notes").as_array();
    EXPECT_LE(notes.size(), static_cast<size_t>(limit));
    for (const boost::json::value& note : notes) ids.push_back(note.at("id").to_number<int64_t>());
    if (reply.at("next").is_null()) return ids;
    // Only a page with a next cursor must be full; the last may be short or empty. Five notes by 2
    // come as 2, 2 and 1.
    EXPECT_EQ(notes.size(), static_cast<size_t>(limit)) << "a page short of its size goes on";
    cursor = std::string(reply.at("next").as_string());
  }
  ADD_FAILURE() << "the pages never end";
  return ids;
}

TEST_F(SummariesTest, EachOrderIsTotalAndEveryPageSizeWalksItWhole) {
  NoteClient client = account("orders");
  // Ids rise in the file's order. Ties in every order; an imported time as a number; titles
  // that differ only in letter case.
  const std::string file =
      R"([{"created":"1700000300","edited":"1700000900","title":"banana","content":"b"},)"
      R"({"created":"1700000100","edited":"1700000500","title":"Apple","content":"a"},)"
      R"({"created":"1700000300","edited":"1700000500","title":"apple","content":"c"},)"
      R"({"created":"1700000200","edited":1700000700,"title":"Cherry","content":"d"},)"
      R"({"created":"1700000100","edited":"1700000500","title":"","content":"e"}])";
  ASSERT_EQ(client.importNotes(file).body, kSuccessBody);
  std::vector<ListedNote> listed = client.list();
  ASSERT_EQ(listed.size(), 5u);
  std::vector<int64_t> id(5);  // id[i]: the i-th note of the file
  // Relies on the listing giving the last imported note first: listed[4] is the first note of the
  // file, listed[0] the fifth.
  for (int i = 0; i < 5; ++i) id[i] = listed[4 - i].id;

  struct Case {
    std::string order;
    std::vector<int64_t> expected;
  };
  // Times run newest first and titles ascending without regard to case, the empty title first; in
  // all three a tie puts the higher id first. By edited: 900, 700, then the three at 500 as id[4],
  // id[2], id[1].
  const std::vector<Case> cases = {
      {"edited", {id[0], id[3], id[4], id[2], id[1]}},
      {"created", {id[2], id[0], id[3], id[4], id[1]}},
      {"title", {id[4], id[2], id[1], id[0], id[3]}},
  };
  for (const Case& c : cases) {
    // Small pages cut through ties: by title with 2 a page, "apple" ends the first page and
    // "Apple" starts the second, so a cursor holding the title alone could repeat or skip one. 500
    // is the largest limit accepted.
    for (int limit : {1, 2, 3, 5, 500}) {
      EXPECT_EQ(walk(client, c.order, limit), c.expected) << c.order << " by " << limit;
    }
  }

  // The whole reply, as every engine gives it (the number imported is a real, as it reads).
  HttpResponse first = client.call("/api/notes/summaries", pageRequest("edited", 2, ""));
  EXPECT_EQ(first.header("content-type"), "application/json; charset=utf-8");
  // The cursor is the id of the page's last note, a colon, and that note's sort key in lowercase
  // hex. Comparing the text also pins the order of the members and the imported number coming back
  // as a string.
  EXPECT_EQ(first.body, "{\"next\":\"" + std::to_string(id[3]) + ":" +
                            "313730303030303730302e30" /* 1700000700.0 in hex */ +
                            "\",\"notes\":[" +
                            "{\"created\":\"1700000300\",\"edited\":\"1700000900\",\"id\":" +
                            std::to_string(id[0]) + ",\"preview\":\"b\",\"title\":\"banana\"}," +
                            "{\"created\":\"1700000200\",\"edited\":\"1700000700.0\",\"id\":" +
                            std::to_string(id[3]) + ",\"preview\":\"d\",\"title\":\"Cherry\"}]}");
  // A note edited between two pages moves; the walk goes on from where it was.
  ASSERT_EQ(client.editNote(std::to_string(id[1]), "Apple", "a").status, 200);
  // A new walk from an empty cursor: the edit gives the note a current time, later than the file's
  // 1700000900, so id[1] moves from last place to first.
  EXPECT_EQ(walk(client, "edited", 5).front(), id[1]);

  // Another account's notes never show, and an empty account has one empty page.
  NoteClient other = account("orders");
  EXPECT_EQ(other.call("/api/notes/summaries", pageRequest("title", 10, "")).body,
            "{\"next\":null,\"notes\":[]}");
}

TEST_F(SummariesTest, PreviewsFoldWhiteSpaceAndStopAt160Characters) {
  NoteClient client = account("previews");
  struct Case {
    std::string content;
    std::string preview;
  };
  // The cut comes after folding, and a space left at the end is dropped: 159 x's, a space and y
  // make 161 characters, whose first 160 end in the space, so 159 remain. With 158 x's the folded
  // text is exactly 160 and stays whole.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"  first line\n\n\tsecond  line \r\n", "first line second line"},
      {std::string(200, 'x'), std::string(160, 'x')},
      {std::string(159, 'x') + "  y", std::string(159, 'x')},
      {std::string(158, 'x') + "  y", std::string(158, 'x') + " y"},
      // Characters, not bytes: 160 two-byte letters, then 160 four-byte ones.
      {[] {
         std::string text;
         for (int i = 0; i < 170; ++i) text += "\xC3\xA9";
         return text;
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 160; ++i) text += "\xC3\xA9";
         return text;
       }()},
      {[] {
         std::string text;
         for (int i = 0; i < 161; ++i) text += "\xF0\x9F\x93\x9D";
         return text;
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 160; ++i) text += "\xF0\x9F\x93\x9D";
         return text;
       }()},
  };
  for (const Case& c : cases) {
    const int64_t noteId = client.create("note");
    ASSERT_EQ(client.editNote(std::to_string(noteId), "note", c.content).status, 200);
    HttpResponse response = client.call("/api/notes/summaries", pageRequest("edited", 200, ""));
    ASSERT_EQ(response.status, 200) << response.body;
    // Without this flag a page lacking the note would pass, as the loop would compare nothing.
    bool found = false;
    const boost::json::value page = parseJson(response.body);
    for (const boost::json::value& note : page.at("notes").as_array()) {
      if (note.at("id").to_number<int64_t>() != noteId) continue;
      found = true;
      EXPECT_EQ(std::string(note.at("preview").as_string()), c.preview) << c.content;
    }
    EXPECT_TRUE(found);
    ASSERT_EQ(client.removeNote(std::to_string(noteId)).status, 200);
  }
}

TEST_F(SummariesTest, BadFieldsAreRefusedAsOnEveryRoute) {
  NoteClient client = account("refusals");
  struct Case {
    std::string members;
    std::string error;
  };
  // Each case spoils one field and keeps the others valid, so the error can name only that one.
  // Limits run from 1 to 500, whole numbers only. The cursor must be present even for the first
  // page, and null is refused, so the null that ends a walk cannot be sent back as a cursor.
  const std::vector<Case> cases = {
      {"\"limit\":10,\"cursor\":\"\"", "Missing or invalid field: order"},
      {"\"order\":\"newest\",\"limit\":10,\"cursor\":\"\"", "Missing or invalid field: order"},
      {"\"order\":1,\"limit\":10,\"cursor\":\"\"", "Missing or invalid field: order"},
      {"\"order\":\"edited\",\"cursor\":\"\"", "Missing or invalid field: limit"},
      {"\"order\":\"edited\",\"limit\":0,\"cursor\":\"\"", "Missing or invalid field: limit"},
      {"\"order\":\"edited\",\"limit\":501,\"cursor\":\"\"", "Missing or invalid field: limit"},
      {"\"order\":\"edited\",\"limit\":2.5,\"cursor\":\"\"", "Missing or invalid field: limit"},
      {"\"order\":\"edited\",\"limit\":\"10\",\"cursor\":\"\"", "Missing or invalid field: limit"},
      {"\"order\":\"edited\",\"limit\":10", "Missing or invalid field: cursor"},
      {"\"order\":\"edited\",\"limit\":10,\"cursor\":null", "Missing or invalid field: cursor"},
  };
  for (const Case& c : cases) {
    HttpResponse response = client.call("/api/notes/summaries", c.members);
    EXPECT_EQ(response.status, 400) << c.members;
    EXPECT_EQ(response.body, errorBody(c.error)) << c.members;
  }
  // In turn: no colon (twice), no id, id zero, a leading zero, a negative id, an odd count of hex
  // digits, a letter outside hex, uppercase hex, and an id too large for 64 bits.
  for (const char* cursor : {"abc", "12", ":61", "0:61", "012:61", "-3:61", "5:6", "5:6G", "5:6A",
                             "99999999999999999999:61"}) {
    HttpResponse response = client.call("/api/notes/summaries", pageRequest("title", 10, cursor));
    EXPECT_EQ(response.status, 400) << cursor;
    EXPECT_EQ(response.body, errorBody("Missing or invalid field: cursor")) << cursor;
  }
  // A well-formed cursor of no note of this account is only a place in the order.
  HttpResponse anywhere = client.call("/api/notes/summaries", pageRequest("title", 10, "5:"));
  EXPECT_EQ(anywhere.status, 200);
  EXPECT_EQ(anywhere.body, "{\"next\":null,\"notes\":[]}");

  // Posted straight to the server to send a token of its own; the other members are valid, so only
  // the session can be refused.
  HttpResponse session = server_->post(
      "/api/notes/summaries", "{\"secretKey\":\"nope\"," + pageRequest("edited", 5, "") + "}");
  EXPECT_EQ(session.status, 401);
  EXPECT_EQ(session.body, errorBody("Invalid session"));
  HttpResponse notJson = server_->post("/api/notes/summaries", "{\"secretKey\":");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.body, errorBody("Invalid JSON"));
}

}  // namespace
}  // namespace qm::test
