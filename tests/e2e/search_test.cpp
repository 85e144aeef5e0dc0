// POST /api/searchnotes end to end, on whichever engine the suite runs: what is found, the
// snippets and the places of the words, paging, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "metrics_support.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

using Places = std::vector<std::pair<int64_t, int64_t>>;

struct Found {
  int64_t id = 0;
  std::string title;
  std::string snippet;
  Places matches;
};

HttpResponse search(const NoteClient& client, const std::string& query,
                    const std::string& extra = "") {
  return client.call("/api/searchnotes",
                     "\"query\":" + jsonString(query) + (extra.empty() ? "" : "," + extra));
}

// The results of a search that must answer 200, checked member by member.
std::vector<Found> found(const NoteClient& client, const std::string& query,
                         const std::string& extra = "") {
  const HttpResponse response = search(client, query, extra);
  EXPECT_EQ(response.status, 200) << query << ": " << response.body;
  std::vector<Found> results;
  boost::json::value parsed = parseJson(response.body);
  if (!parsed.is_array()) return results;
  for (const boost::json::value& element : parsed.as_array()) {
    const boost::json::object& object = element.as_object();
    EXPECT_EQ(object.size(), 4u) << response.body;
    Found one;
    one.id = object.at("id").to_number<int64_t>();
    one.title = std::string(object.at("title").as_string());
    one.snippet = std::string(object.at("snippet").as_string());
    for (const boost::json::value& place : object.at("matches").as_array()) {
      one.matches.emplace_back(place.as_array().at(0).to_number<int64_t>(),
                               place.as_array().at(1).to_number<int64_t>());
    }
    results.push_back(std::move(one));
  }
  return results;
}

std::vector<int64_t> idsOf(const std::vector<Found>& results) {
  std::vector<int64_t> ids;
  for (const Found& one : results) ids.push_back(one.id);
  return ids;
}

int64_t note(const NoteClient& client, const std::string& title, const std::string& content) {
  const int64_t id = client.create(title);
  EXPECT_EQ(client.editNote(std::to_string(id), title, content).status, 200);
  return id;
}

class SearchTest : public SharedNoteServerTest {};

TEST_F(SearchTest, FindsEveryWordInTitleOrContentAsText) {
  NoteClient alice = account("alice");
  const int64_t groceries = note(alice, "Groceries", "milk, eggs and bread");
  const int64_t bill = note(alice, "Invoice 4471", "Pay by Friday");
  const int64_t travel =
      note(alice, "Travel", "The invoice for the hotel: 4471-B. Straße 5, ÉCOLE, ΟΔΟΣ σοφία.");
  const int64_t symbols = note(alice, "Symbols",
                               "50% off_now a\\b *star* -minus key:value ^caret NEAR(x) "
                               "say\"hi\" (grouped) end");
  const int64_t nul = note(alice, "Zero", std::string("before\0after", 12));
  // The long s folds to s and the Kelvin sign to k: words with s or k find them.
  const int64_t print = note(alice, "Old print", "The \u017Ftory of a 5 \u212Aelvin oven");
  // Another account's notes hold every word searched for below.
  NoteClient bob = account("bob");
  note(bob, "Invoice 4471 Groceries", "bread Friday hotel 50% off_now before after");

  const struct {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"groceries", {groceries}},                      // the title only
      {"bread", {groceries}},                          // the content only
      {"invoice 4471", {travel, bill}},                // both words in one part, in each note
      {"INVOICE friday", {bill}},                      // one word in each part
      {"voice", {travel, bill}},                       // a substring
      {"\"the hotel\"", {travel}},                     // a quoted word with its space
      {"\"hotel the\"", {}},                           // ... whose order counts
      {"\"the hotel", {travel}},                       // a quote left open runs to the end
      {"the hotel", {travel}},                         // two words, either order
      {"straße", {travel}},                            // case folding, one character for one
      {"STRAẞE", {travel}},                            // capital sharp s folds to ß
      {"STRASSE", {}},                                 // ... but not to "ss": simple folding
      {"école", {travel}},                             // case in any script
      {"ecole", {}},                                   // accents count
      {"οδος", {travel}},                              // final sigma folds as sigma
      {"ΣΟΦΊΑ", {travel}},                             //
      {"50%", {symbols}},                              // LIKE's wildcards as text
      {"%", {symbols}},                                //
      {"_", {symbols}},                                //
      {"off_now", {symbols}},                          //
      {"a\\b", {symbols}},                             // LIKE's escape as text
      {"\\", {symbols}},                               //
      {"*star*", {symbols}},                           // FTS5 syntax as text
      {"-minus", {symbols}},                           //
      {"key:value", {symbols}},                        //
      {"^caret", {symbols}},                           //
      {"NEAR(x)", {symbols}},                          //
      {"near", {symbols}},                             //
      {"(grouped)", {symbols}},                        //
      {"say\"hi\"", {symbols}},                        // quotes inside a word
      {"\"NEAR(x) say\"", {symbols}},                  //
      {"before", {nul}},                               // U+0000 in a note: before it,
      {"after", {nul}},                                // after it,
      {std::string("e\0a", 3), {nul}},                 // and as itself
      {"story", {print}},                              // the long s as s
      {"STORY kelvin", {print}},                       // the Kelvin sign as k
      {"\"of a 5 kelvin\"", {print}},                  //
      {"stork", {}},                                   //
      {"eg", {groceries}},                             // short words
      {"by fr", {bill}},                               //
      {"B", {nul, symbols, travel, bill, groceries}},  //
      {"zzz", {}},                                     //
      {"invoice zzz", {}},                             //
  };
  for (const auto& [query, ids] : cases) {
    EXPECT_EQ(idsOf(found(alice, query)), ids) << query;
  }
}

TEST_F(SearchTest, SnippetsAndPlaces) {
  NoteClient carol = account("carol");
  const int64_t titled = note(carol, "Invoice of May", "nothing here");
  const std::vector<Found> title = found(carol, "MAY invoice");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].id, titled);
  EXPECT_EQ(title[0].title, "Invoice of May");
  EXPECT_EQ(title[0].snippet, "Invoice of May");
  EXPECT_EQ(title[0].matches, (Places{{0, 7}, {11, 3}}));

  // A long content: the snippet is 200 characters from 60 before the first match, its places
  // counted in UTF-16 units (the emoji takes two), overlapping ones joined.
  std::string content;
  for (int i = 0; i < 100; ++i) content += "ab";
  content += "😀 banana bananas " + std::string(300, 'z');
  const int64_t long_ = note(carol, "Long", content);
  const std::vector<Found> fruit = found(carol, "anana nan");
  ASSERT_EQ(fruit.size(), 1u);
  EXPECT_EQ(fruit[0].id, long_);
  // The first match ("anana") is code point 203: 200 code points from 143, the last 57 of the
  // "ab"s, the emoji, " banana bananas " and 126 z's.
  std::string snippet = "b";
  for (int i = 0; i < 28; ++i) snippet += "ab";
  snippet += "😀 banana bananas " + std::string(126, 'z');
  EXPECT_EQ(fruit[0].snippet, snippet);
  EXPECT_EQ(fruit[0].matches, (Places{{61, 5}, {68, 5}}));

  // Near the end of a text the snippet begins earlier, so it still holds 200 characters.
  const int64_t tail = note(carol, "Tail", std::string(250, 'y') + "needle");
  const std::vector<Found> end = found(carol, "needle");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].id, tail);
  EXPECT_EQ(end[0].snippet, std::string(194, 'y') + "needle");
  EXPECT_EQ(end[0].matches, (Places{{194, 6}}));
}

TEST_F(SearchTest, FollowsEditsAndRemovals) {
  NoteClient dave = account("dave");
  const int64_t id = note(dave, "Plans", "old wording");
  EXPECT_EQ(idsOf(found(dave, "wording")), (std::vector<int64_t>{id}));
  ASSERT_EQ(dave.editNote(std::to_string(id), "Plans", "fresh text").status, 200);
  EXPECT_EQ(idsOf(found(dave, "wording")), (std::vector<int64_t>{}));
  EXPECT_EQ(idsOf(found(dave, "fresh")), (std::vector<int64_t>{id}));
  ASSERT_EQ(dave.editNote(std::to_string(id), "Renamed", "fresh text").status, 200);
  EXPECT_EQ(idsOf(found(dave, "plans")), (std::vector<int64_t>{}));
  EXPECT_EQ(idsOf(found(dave, "renamed")), (std::vector<int64_t>{id}));
  ASSERT_EQ(dave.removeNote(std::to_string(id)).status, 200);
  EXPECT_EQ(idsOf(found(dave, "fresh")), (std::vector<int64_t>{}));
  EXPECT_EQ(idsOf(found(dave, "fr")), (std::vector<int64_t>{}));
}

TEST_F(SearchTest, PagesWithBefore) {
  NoteClient erin = account("erin");
  std::vector<int64_t> ids;  // newest first
  for (int i = 0; i < 25; ++i) ids.insert(ids.begin(), note(erin, "page " + std::to_string(i), ""));
  note(erin, "other", "");
  const std::vector<int64_t> first = idsOf(found(erin, "page"));
  EXPECT_EQ(first, std::vector<int64_t>(ids.begin(), ids.begin() + 20));
  const std::string next = "\"before\":" + std::to_string(first.back());
  EXPECT_EQ(idsOf(found(erin, "page", next)), std::vector<int64_t>(ids.begin() + 20, ids.end()));
  EXPECT_EQ(idsOf(found(erin, "page", "\"limit\":3," + next)),
            std::vector<int64_t>(ids.begin() + 20, ids.begin() + 23));
  EXPECT_EQ(idsOf(found(erin, "pa", "\"limit\":100")), ids);
  EXPECT_EQ(idsOf(found(erin, "page", "\"before\":" + std::to_string(ids.back()))),
            std::vector<int64_t>{});

  // The engines look for "ite" alone ("k" is what the Kelvin sign folds to), so the newer
  // notes holding only "bite" come first as candidates, more of them than the first batches:
  // the search must go on past them to the older matches.
  NoteClient fred = account("fred");
  std::vector<int64_t> kites;  // newest first
  for (int i = 0; i < 3; ++i)
    kites.insert(kites.begin(), note(fred, "kite " + std::to_string(i), ""));
  for (int i = 0; i < 25; ++i) note(fred, "bite " + std::to_string(i), "");
  EXPECT_EQ(idsOf(found(fred, "kite", "\"limit\":2")),
            std::vector<int64_t>(kites.begin(), kites.begin() + 2));
  EXPECT_EQ(idsOf(found(fred, "kite", "\"limit\":1")), std::vector<int64_t>{kites[0]});
  EXPECT_EQ(idsOf(found(fred, "kite")), kites);
}

TEST_F(SearchTest, Refusals) {
  NoteClient frank = account("frank");
  note(frank, "kept", "kept");
  std::string words16;
  for (int i = 0; i < 16; ++i) words16 += "w" + std::to_string(i) + " ";
  const std::string key = "\"secretKey\":" + jsonString(frank.token());
  // A body with the caller's token and `members`.
  auto with = [&](const std::string& members) { return "{" + key + "," + members + "}"; };
  auto query = [&](const std::string& text) { return with("\"query\":" + jsonString(text)); };
  auto kept = [&](const std::string& members) { return with("\"query\":\"kept\"," + members); };
  const std::string badLimit = "Limit must be a whole number from 1 to 100";
  const std::string badBefore = "Before must be a note id: a whole number from 1 up";
  const struct {
    std::string body;
    int status;
    std::string error;  // empty: answered 200
  } cases[] = {
      {"{" + key + "}", 400, "Missing or invalid field: query"},
      {with("\"query\":5"), 400, "Missing or invalid field: query"},
      {with("\"query\":null"), 400, "Missing or invalid field: query"},
      {with("\"query\":\"\""), 400, "Query is empty"},
      {with("\"query\":\" \\t\\n\\u3000 \""), 400, "Query is empty"},
      {with("\"query\":\"\\\"\\\" \\\"\""), 400, "Query is empty"},
      {query(std::string(1000, 'k')), 200, ""},
      {query(std::string(1001, 'k')), 400, "Query is over 1000 characters"},
      // Characters are counted, not bytes.
      {query(std::string(998, 'k') + "éé"), 200, ""},
      {query(std::string(999, 'k') + "éé"), 400, "Query is over 1000 characters"},
      {query(words16), 200, ""},
      {query(words16 + "w16"), 400, "Query has over 16 words"},
      {kept("\"limit\":1"), 200, ""},
      {kept("\"limit\":100"), 200, ""},
      {kept("\"limit\":0"), 400, badLimit},
      {kept("\"limit\":101"), 400, badLimit},
      {kept("\"limit\":2.5"), 400, badLimit},
      {kept("\"limit\":\"5\""), 400, badLimit},
      {kept("\"limit\":null"), 400, badLimit},
      {kept("\"before\":1"), 200, ""},
      {kept("\"before\":0"), 400, badBefore},
      {kept("\"before\":-3"), 400, badBefore},
      {kept("\"before\":1.5"), 400, badBefore},
      {kept("\"before\":\"9\""), 400, badBefore},
      {kept("\"before\":1e300"), 400, badBefore},
      {"{\"query\":\"kept\"}", 400, "Missing or invalid field: secretKey"},
      {"{\"secretKey\":\"nope\",\"query\":\"kept\"}", 401, "Invalid session"},
      {"[1]", 400, "Invalid JSON"},
  };
  for (const auto& [body, status, error] : cases) {
    const HttpResponse response = server_->post("/api/searchnotes", body);
    EXPECT_EQ(response.status, status) << body.substr(0, 200);
    if (!error.empty()) {
      EXPECT_EQ(response.body, errorBody(error)) << body.substr(0, 200);
    }
  }
  // Nothing was changed by any of them.
  EXPECT_EQ(idsOf(found(frank, "kept")).size(), 1u);
  EXPECT_EQ(frank.list().size(), 1u);
}

// A query part held by more than 64 words of the notes is left to the trigram index and the
// rechecks; a rarer one next to it still narrows the candidates down. Either way, every match.
TEST_F(SearchTest, PartsHeldByManyWordsFindEveryMatch) {
  NoteClient gail = account("gail");
  std::vector<int64_t> all;
  for (int i = 0; i < 70; ++i) {
    all.insert(all.begin(), note(gail, "Batch", "code qxv" + std::to_string(i) + " filed"));
  }
  const std::vector<Found> every = found(gail, "qxv", "\"limit\":100");
  EXPECT_EQ(idsOf(every), all);
  EXPECT_EQ(idsOf(found(gail, "qxv filed", "\"limit\":100")), all);
  EXPECT_EQ(idsOf(found(gail, "qxv17")), (std::vector<int64_t>{all[70 - 1 - 17]}));
  EXPECT_EQ(idsOf(found(gail, "qxv1 filed", "\"limit\":100")).size(), 11u);  // 1, 10 to 19
  EXPECT_EQ(idsOf(found(gail, "qxv qxw")), (std::vector<int64_t>{}));
}

// A query whose parts are all held by many words walks the account's notes newest first; that
// walk must keep every note whose case differs from the query's, and take LIKE's signs as text.
TEST_F(SearchTest, CommonPartsWalkedFindEveryCaseAndTakeLikeSignsAsText) {
  NoteClient hal = account("hal");
  std::vector<int64_t> plain;
  for (int i = 0; i < 70; ++i) {
    plain.insert(plain.begin(), note(hal, "Batch", "code qxv" + std::to_string(i) + "z"));
  }
  const int64_t caps = note(hal, "QXV IN CAPS", "nothing else");
  const int64_t percent = note(hal, "Percent", "a QxV% sign and Filed");
  const int64_t under = note(hal, "Under", "qxv_ and a back\\slash QXV\\ FILED");
  const int64_t umlaut = note(hal, "Umlaut", "QXV-\u00c4 here");
  std::vector<int64_t> every{umlaut, under, percent, caps};
  every.insert(every.end(), plain.begin(), plain.end());
  const struct {
    const char* query;
    std::vector<int64_t> expected;
  } cases[] = {
      {"qxv", every},
      {"QXV", every},
      {"Qxv CODE", plain},
      {"qxv% FILED", {percent}},
      {"QXV_", {under}},
      {"qxv\\", {under}},
      {"qxv \"FILED\"", {under, percent}},
      {"qxv-\u00e4", {umlaut}},
      {"qxv%z", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idsOf(found(hal, c.query, "\"limit\":100")), c.expected) << c.query;
  }
}

// Notes that another program writes into the database (plain SQL) are found from their first
// moment, before any server has split them into words, and after the servers caught them up.
// Waits until no note is pending in the database of `db` (the catch-ups are done); false
// when some still are after a minute.
bool catchUpDone(const DatabaseFile& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db.value("SELECT count(*) FROM notes_search_pending") != "0") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks
  }
  return true;
}

TEST(SearchWords, NotesWrittenByOtherProgramsAreFoundBeforeAndAfterTheCatchUp) {
  QM_POSTGRES_ONLY("the pending notes of a PostgreSQL database");
  TestServer server;
  NoteClient alice(server, "alice");
  const int64_t kept = note(alice, "Kept", "written by the server");
  const int64_t edited = note(alice, "Edited", "old wording here");
  DatabaseFile db(server);
  // The server's own writes are caught up after them, with no search asking.
  ASSERT_TRUE(catchUpDone(db));
  EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_words"), "2");
  const std::string creator =
      db.value("SELECT creator FROM notes WHERE id = " + std::to_string(kept));
  db.exec("INSERT INTO notes (creator, created, edited, title, content) VALUES (" + creator +
          ", '1'::bytea, '1'::bytea, 'Outside'::bytea, 'brandnewword from psql'::bytea); "
          "UPDATE notes SET content = 'fresh phrasing'::bytea WHERE id = " +
          std::to_string(edited));
  const int64_t outside = std::stoll(db.value("SELECT max(id) FROM notes"));
  const auto expectFound = [&](const char* when) {
    EXPECT_EQ(idsOf(found(alice, "brandnewword")), (std::vector<int64_t>{outside})) << when;
    EXPECT_EQ(idsOf(found(alice, "psql outside")), (std::vector<int64_t>{outside})) << when;
    EXPECT_EQ(idsOf(found(alice, "phrasing")), (std::vector<int64_t>{edited})) << when;
    EXPECT_EQ(idsOf(found(alice, "wording")), (std::vector<int64_t>{})) << when;
    EXPECT_EQ(idsOf(found(alice, "server")), (std::vector<int64_t>{kept})) << when;
    EXPECT_EQ(idsOf(found(alice, "nowhereword")), (std::vector<int64_t>{})) << when;
  };
  expectFound("pending");
  // Searches ask for a sweep of the pending notes every few seconds.
  ASSERT_TRUE(catchUpDone(db));
  EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_words w JOIN search_vocab v "
                     "ON v.id = ANY(w.words) WHERE v.word = 'brandnewword' AND w.id = " +
                     std::to_string(outside)),
            "1");
  expectFound("caught up");
  // A removal takes the words with it.
  ASSERT_EQ(alice.removeNote(std::to_string(outside)).status, 200);
  EXPECT_EQ(idsOf(found(alice, "brandnewword")), (std::vector<int64_t>{}));
  EXPECT_EQ(
      db.value("SELECT count(*) FROM notes_search_words WHERE id = " + std::to_string(outside)),
      "0");
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
}

// The server's own writes are pending until the catch-up after them has written their words:
// searches find the new text and not the old one all along. A lock on the words table holds
// the catch-up back for the first half.
TEST(SearchWords, WritesAreFoundBeforeAndAfterTheirWordsAreWritten) {
  QM_POSTGRES_ONLY("the pending notes of a PostgreSQL database");
  TestServer server;
  NoteClient alice(server, "alice");
  NoteClient bob(server, "bob");
  const int64_t edited = note(alice, "Edited", "old wording here");
  DatabaseFile db(server);
  ASSERT_TRUE(catchUpDone(db));
  int64_t created = 0;
  const auto expectFound = [&](const char* when) {
    EXPECT_EQ(idsOf(found(alice, "quokka")), (std::vector<int64_t>{created})) << when;
    EXPECT_EQ(idsOf(found(alice, "deferred quokka")), (std::vector<int64_t>{created})) << when;
    EXPECT_EQ(idsOf(found(alice, "wombat")), (std::vector<int64_t>{edited})) << when;
    EXPECT_EQ(idsOf(found(alice, "wording")), (std::vector<int64_t>{})) << when;
    EXPECT_EQ(idsOf(found(alice, "edited wombat")), (std::vector<int64_t>{edited})) << when;
    EXPECT_EQ(idsOf(found(bob, "quokka")), (std::vector<int64_t>{})) << when;
  };
  {
    DatabaseFile holder(server);
    holder.exec("BEGIN; LOCK TABLE notes_search_words IN SHARE MODE");
    created = alice.create("Deferred quokka");
    ASSERT_EQ(alice.editNote(std::to_string(edited), "Edited", "fresh wombat text").status, 200);
    EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_pending WHERE id IN (" +
                       std::to_string(created) + ", " + std::to_string(edited) + ")"),
              "2");
    EXPECT_EQ(
        db.value("SELECT count(*) FROM notes_search_words WHERE id = " + std::to_string(created)),
        "0");
    expectFound("pending");
    holder.exec("COMMIT");
  }
  ASSERT_TRUE(catchUpDone(db));
  EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_words w JOIN search_vocab v "
                     "ON v.id = ANY(w.words) WHERE v.word IN ('quokka', 'wombat') AND w.id IN (" +
                     std::to_string(created) + ", " + std::to_string(edited) + ")"),
            "2");
  EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_words w JOIN search_vocab v "
                     "ON v.id = ANY(w.words) WHERE v.word = 'wording'"),
            "0");
  expectFound("caught up");
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
}

// Two servers on one database catch up the same pending notes at once, while both write
// more: every note ends with the words of its text, and each account finds its own.
TEST(SearchWords, TwoServersCatchingUpAtOnceLoseNothing) {
  QM_POSTGRES_ONLY("several servers share a PostgreSQL database");
  TestServer first;
  TestServer::Options options;
  options.databaseUrl = first.databaseUrl();
  TestServer second(options);
  NoteClient alice(first, "alice");
  NoteClient bob(second, "bob");
  DatabaseFile db(first);
  const std::string creator = db.value("SELECT id FROM users WHERE username = 'alice'");
  constexpr int kOutside = 600;
  // Pending, as notes that another program wrote.
  db.exec("INSERT INTO notes (creator, created, edited, title, content) SELECT " + creator +
          ", '1'::bytea, '1'::bytea, ('Outside ' || i)::bytea, "
          "('sharedmark number' || i)::bytea FROM generate_series(1, " +
          std::to_string(kOutside) + ") AS i");
  ASSERT_EQ(db.value("SELECT count(*) FROM notes_search_pending"), std::to_string(kOutside));
  constexpr int kWritten = 20;
  std::vector<std::thread> writers;
  for (const NoteClient* client : {&alice, &bob}) {
    writers.emplace_back([client] {
      for (int i = 0; i < kWritten; ++i) {
        // A search of a rare word asks its server for a sweep (one every few seconds).
        EXPECT_EQ(search(*client, "number7").status, 200);
        EXPECT_GT(client->create("Written sharedmark"), 0);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The sweeps go on in the background; searches on both servers ask for more until every
  // note is caught up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db.value("SELECT count(*) FROM notes_search_pending") != "0" &&
         std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(search(alice, "number7").status, 200);
    EXPECT_EQ(search(bob, "number7").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks
  }
  ASSERT_EQ(db.value("SELECT count(*) FROM notes_search_pending"), "0");
  EXPECT_EQ(db.value("SELECT count(*) FROM notes n JOIN notes_search_words w ON w.id = n.id "
                     "JOIN search_vocab v ON v.id = ANY(w.words) WHERE v.word = 'sharedmark'"),
            std::to_string(kOutside + 2 * kWritten));
  // Each outside note holds its own number among its words.
  EXPECT_EQ(db.value("SELECT count(*) FROM notes n JOIN notes_search_words w ON w.id = n.id "
                     "JOIN search_vocab v ON v.id = ANY(w.words) "
                     "WHERE v.word = 'number' || substr(convert_from(n.title, 'UTF8'), 9)"),
            std::to_string(kOutside));
  EXPECT_EQ(found(alice, "sharedmark", "\"limit\":100").size(), 100u);
  EXPECT_EQ(found(bob, "sharedmark", "\"limit\":100").size(), static_cast<size_t>(kWritten));
  EXPECT_EQ(found(alice, "number7").size(), 11u);  // 7 and 70 to 79
  EXPECT_EQ(found(bob, "number7").size(), 0u);
  EXPECT_EQ(first.log().find("[ERROR]"), std::string::npos) << first.log();
  EXPECT_EQ(second.log().find("[ERROR]"), std::string::npos) << second.log();
}

// Words split under another Unicode version may differ: a server of another one splits every
// note again at start-up.
TEST(SearchWords, AnotherUnicodeVersionSplitsEveryNoteAgain) {
  QM_POSTGRES_ONLY("the search words of a PostgreSQL database");
  TestServer server;
  NoteClient alice(server, "alice");
  const int64_t id = note(alice, "Kept", "split once");
  server.stop();
  std::string current;
  {
    DatabaseFile db(server);
    current = db.value("SELECT unicode FROM search_state");
    EXPECT_FALSE(current.empty());
    // Words under numbers that the new split must not keep.
    db.exec("UPDATE search_state SET unicode = '1.1'; UPDATE notes_search_words SET words = '{}'");
  }
  server.restart();
  const std::string log = server.log();
  EXPECT_NE(log.find("[INFO] Splitting every note into search words again: they were split under "
                     "Unicode 1.1, this server splits under Unicode " +
                     current),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Split the notes into search words again: 1 notes"), std::string::npos)
      << log;
  EXPECT_EQ(idsOf(found(alice, "once")), (std::vector<int64_t>{id}));
  {
    DatabaseFile db(server);
    EXPECT_EQ(db.value("SELECT unicode FROM search_state"), current);
    EXPECT_EQ(db.value("SELECT cardinality(words) FROM notes_search_words"), "3");
  }
  server.restart();
  EXPECT_EQ(server.log().find("Splitting every note", log.size()), std::string::npos);
}

// The search objects of database.db, dropped to make the files of earlier versions.
constexpr const char* kDropSearch =
    "DROP TRIGGER notes_search_mark_insert; DROP TRIGGER notes_search_mark_update; "
    "DROP TRIGGER notes_search_mark_delete; DROP TABLE notes_search_pending; "
    "DROP TABLE search_state; DROP TABLE search_vocab_trigrams; DROP TABLE search_vocab; "
    "DROP TABLE notes_words; DROP TABLE notes_search; ";
// The trigram index of the version before, kept by its triggers, holding every note.
constexpr const char* kPreviousSearch =
    "CREATE VIRTUAL TABLE notes_search USING fts5(\n"
    "  title, content, content='', tokenize='trigram', detail='none'\n);"
    "INSERT INTO notes_search (rowid, title, content) SELECT id, json_quote(title), "
    "json_quote(content) FROM notes;"
    "CREATE TRIGGER notes_search_insert AFTER INSERT ON notes BEGIN "
    "INSERT INTO notes_search (rowid, title, content) VALUES (NEW.id, json_quote(NEW.title), "
    "json_quote(NEW.content)); END;"
    "CREATE TRIGGER notes_search_delete AFTER DELETE ON notes BEGIN "
    "INSERT INTO notes_search (notes_search, rowid, title, content) VALUES ('delete', OLD.id, "
    "json_quote(OLD.title), json_quote(OLD.content)); END;"
    "CREATE TRIGGER notes_search_update AFTER UPDATE OF id, title, content ON notes BEGIN "
    "INSERT INTO notes_search (notes_search, rowid, title, content) VALUES ('delete', OLD.id, "
    "json_quote(OLD.title), json_quote(OLD.content)); "
    "INSERT INTO notes_search (rowid, title, content) VALUES (NEW.id, json_quote(NEW.title), "
    "json_quote(NEW.content)); END;";

// A file with no search index at all gets both indexes; one of the version before, whose
// triggers kept the trigrams exact, keeps those and gets the words. Either in one transaction at
// the first start, with progress lines, once.
TEST(SearchIndex, FileMadeBeforeItGetsItAtStartUp) {
  QM_SQLITE_ONLY("the search index of database.db");
  const struct {
    bool previous;
    std::string what;
    std::string progress;
  } cases[] = {
      {false, "search index notes_search", "Search index"},
      {true, "search words notes_words", "Search words"},
  };
  for (const auto& [previous, what, progress] : cases) {
    SCOPED_TRACE(what);
    TestServer server;
    NoteClient alice(server, "alice");
    const int64_t id = note(alice, "Kept", "written before the index");
    server.stop();
    {
      DatabaseFile db(server);
      db.exec(std::string(kDropSearch) + (previous ? kPreviousSearch : "") +
              // Enough notes for two progress lines, written as the version before wrote them.
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
              "INSERT INTO notes (creator, created, edited, title, content) "
              "SELECT creator, created, edited, 'bulk ' || i, 'filler #' || (i % 100) || '#' "
              "FROM n, notes WHERE notes.id = " +
              std::to_string(id));
    }
    server.restart();
    EXPECT_EQ(idsOf(found(alice, "before the index")), (std::vector<int64_t>{id}));
    EXPECT_EQ(found(alice, "bulk 12345").size(), 1u);
    EXPECT_EQ(found(alice, "ulk 2345").size(), 2u);  // 2345 and 12345
    EXPECT_EQ(found(alice, "filler", "\"limit\":100").size(), 100u);
    // No run of a word to look up: the trigrams find it.
    const std::vector<Found> hashed = found(alice, "#42#", "\"limit\":100");
    ASSERT_EQ(hashed.size(), 100u);
    EXPECT_EQ(hashed[0].title, "bulk 19942");
    const std::string log = server.log();
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Adding the " + what +
                       " to database.db, once, for 20001 notes: a large file takes a while"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] " + progress + ": 10000 of 20001 notes"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] " + progress + ": 20000 of 20001 notes"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Added the " + what + " to database.db: 20001 notes"),
              std::string::npos)
        << log;
    {
      // The triggers of the version before are gone: should it serve the file again, it finds
      // its own missing and makes its index anew.
      DatabaseFile db(server);
      EXPECT_EQ(db.rows("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE "
                        "'notes_search%' ORDER BY name"),
                (std::vector<std::vector<std::string>>{{"notes_search_mark_delete"},
                                                       {"notes_search_mark_insert"},
                                                       {"notes_search_mark_update"}}));
      EXPECT_EQ(db.value("SELECT indexed_through FROM search_state"),
                db.value("SELECT MAX(id) FROM notes"));
    }
    // Once only: the next start finds it complete.
    server.restart();
    EXPECT_EQ(server.log().find("Adding the search", log.size()), std::string::npos);
    EXPECT_EQ(idsOf(found(alice, "before the index")), (std::vector<int64_t>{id}));
  }
}

// The words were folded by another Unicode version: they are filled anew at start-up, after the
// trigrams took in what was pending, so that nothing is taken out by other words than it went
// in with.
TEST(SearchIndex, WordsOfAnotherUnicodeVersionAreFilledAnew) {
  QM_SQLITE_ONLY("the words index of database.db");
  TestServer server;
  NoteClient alice(server, "alice");
  const int64_t kept = note(alice, "Kept", "unchanged words");
  const int64_t edited = note(alice, "Edited", "the first wording");
  // A start feeds what the run before left, so both notes are in the indexes now.
  server.restart();
  server.stop();
  std::string unicode;
  {
    DatabaseFile db(server);
    ASSERT_EQ(db.value("SELECT indexed_through FROM search_state"), std::to_string(edited));
    unicode = db.value("SELECT unicode FROM search_state");
    EXPECT_FALSE(unicode.empty());
    db.exec(
        "UPDATE search_state SET unicode = '1.1'; "
        "UPDATE notes SET content = 'a second text' WHERE id = " +
        std::to_string(edited));
  }
  server.restart();
  const std::string log = server.log();
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Rebuilding the search words notes_words of database.db for 2 notes: "
                     "they were folded by Unicode 1.1 and this build folds by Unicode " +
                     unicode),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Rebuilt the search words notes_words of database.db: 2 notes"),
            std::string::npos)
      << log;
  EXPECT_EQ(idsOf(found(alice, "second")), (std::vector<int64_t>{edited}));
  EXPECT_EQ(idsOf(found(alice, "wording")), (std::vector<int64_t>{}));
  EXPECT_EQ(idsOf(found(alice, "words")), (std::vector<int64_t>{kept}));
  {
    DatabaseFile db(server);
    EXPECT_EQ(db.value("SELECT unicode FROM search_state"), unicode);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM notes_search_pending"), "0");
  }
  server.restart();
  EXPECT_EQ(server.log().find("Rebuilding the search words", log.size()), std::string::npos);
}

// Whether the writer has fed the search indexes everything written so far.
bool fed(const MeteredServer& metered) {
  return waitForMetrics(metered, {"quillmere_sqlite_search_unindexed_notes"},
                        [](const std::vector<double>& values) { return values[0] == 0; });
}

// Notes the indexes do not hold yet (written above the mark, changed or removed after they
// went in) are searched as they are, before the feed, after it and after a stop; here written
// by another process, which the writer does not feed until its own next write.
TEST(SearchFeed, NotesOutsideTheIndexesAreSearchedAsTheyAre) {
  QM_SQLITE_ONLY("the mark of SQLite's search indexes");
  MeteredServer metered;
  TestServer& server = metered.server;
  NoteClient alice(server, "alice");
  const int64_t edited = note(alice, "Fruit", "alpha kiwi");
  const int64_t removed = note(alice, "Beta", "beta");
  const int64_t unchanged = note(alice, "Tree", "alpha oak");
  // Right after newnote and editnote, fed or not.
  EXPECT_EQ(idsOf(found(alice, "kiwi")), (std::vector<int64_t>{edited}));
  ASSERT_TRUE(fed(metered));
  int64_t added = 0;
  {
    DatabaseFile db(server);
    EXPECT_EQ(db.value("SELECT indexed_through FROM search_state"), std::to_string(unchanged));
    db.exec(
        "INSERT INTO notes (creator, created, edited, title, content) SELECT creator, "
        "created, edited, 'Zoo', 'gamma zebra alpha' FROM notes WHERE id = " +
        std::to_string(edited) + "; UPDATE notes SET content = 'alpha mango' WHERE id = " +
        std::to_string(edited) + "; DELETE FROM notes WHERE id = " + std::to_string(removed));
    added = std::stoll(db.value("SELECT MAX(id) FROM notes"));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM notes_search_pending"), "2");
  }
  const struct {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"mango", {edited}},                    // the new text of an indexed note
      {"kiwi", {}},                           // ... and not its old one
      {"beta", {}},                           // a removed note
      {"zebra", {added}},                     // a word no indexed note holds
      {"alpha", {added, unchanged, edited}},  // both arms, newest first, each note once
      {"alpha oak", {unchanged}},             //
      {"zebr alph", {added}},                 // runs inside words
      {"nowhere", {}},                        // a word held by no note at all
      {"alpha nowhere", {}},                  //
      {"ze", {added}},                        // too short for either index
  };
  const auto check = [&](const std::string& when) {
    for (const auto& [query, ids] : cases) {
      EXPECT_EQ(idsOf(found(alice, query)), ids) << query << " " << when;
    }
  };
  check("before the feed");
  // The server's own next write is followed by the feed.
  note(alice, "Later", "");
  ASSERT_TRUE(fed(metered));
  check("after the feed");
  {
    DatabaseFile db(server);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM notes_search_pending"), "0");
    EXPECT_EQ(db.value("SELECT indexed_through FROM search_state"),
              db.value("SELECT MAX(id) FROM notes"));
    db.exec("UPDATE notes SET content = 'alpha kiwi' WHERE id = " + std::to_string(edited) +
            "; UPDATE notes SET content = 'alpha mango' WHERE id = " + std::to_string(edited));
  }
  // A stop leaves them unfed; the next start feeds them.
  server.restart();
  {
    DatabaseFile db(server);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM notes_search_pending"), "0");
  }
  check("after a restart");
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
}

// An import's notes are found at once and after the feed that follows it, which takes them in
// a few feeds when there are many.
TEST(SearchFeed, ImportedNotesAreFound) {
  QM_SQLITE_ONLY("the mark of SQLite's search indexes");
  MeteredServer metered;
  NoteClient alice(metered.server, "alice");
  std::string notes = "[";
  for (int i = 0; i < 1200; ++i) {
    if (i > 0) notes += ",";
    notes += "{\"created\":\"1\",\"edited\":\"1\",\"title\":\"imported " + std::to_string(i) +
             "\",\"content\":\"word" + std::to_string(i % 7) + " common\"}";
  }
  notes += "]";
  ASSERT_EQ(alice.importNotes(notes).status, 200);
  const auto count = [&](const std::string& query) {
    int64_t total = 0;
    std::string before;
    for (;;) {
      const std::vector<Found> page = found(alice, query, "\"limit\":100" + before);
      total += static_cast<int64_t>(page.size());
      if (page.size() < 100) return total;
      before = ",\"before\":" + std::to_string(page.back().id);
    }
  };
  EXPECT_EQ(count("word3 common"), 171);
  EXPECT_EQ(count("imported 1199"), 1);
  ASSERT_TRUE(fed(metered));
  EXPECT_EQ(count("word3 common"), 171);
  EXPECT_EQ(count("imported 1199"), 1);
  EXPECT_EQ(count("ord6"), 171);
  DatabaseFile db(metered.server);
  EXPECT_EQ(db.value("SELECT indexed_through FROM search_state"),
            db.value("SELECT MAX(id) FROM notes"));
}

TEST(SearchIndex, DatabaseMadeBeforeItGetsItAtStartUp) {
  QM_POSTGRES_ONLY("the search index of a PostgreSQL database");
  TestServer server;
  NoteClient alice(server, "alice");
  const int64_t id = note(alice, "Kept", "written before the index");
  server.stop();
  {
    DatabaseFile db(server);
    // The layout before the trigram index, and before the words.
    db.exec(
        "DROP TRIGGER notes_search_pend ON notes; DROP FUNCTION notes_search_pend(); "
        "DROP TABLE search_state, notes_search_pending, notes_search_words, search_vocab; "
        "DROP INDEX notes_search_trgm; DROP FUNCTION search_text(bytea, bytea); "
        // Enough notes for two progress lines, written as the version before wrote them.
        "INSERT INTO notes (creator, created, edited, title, content) "
        "SELECT creator, created, edited, convert_to('bulk ' || i, 'UTF8'), 'filler'::bytea "
        "FROM generate_series(1, 20000) AS i, notes WHERE notes.id = " +
        std::to_string(id));
  }
  server.restart();
  EXPECT_EQ(idsOf(found(alice, "before the index")), (std::vector<int64_t>{id}));
  EXPECT_EQ(found(alice, "bulk 12345").size(), 1u);
  EXPECT_EQ(found(alice, "filler", "\"limit\":100").size(), 100u);
  const std::string log = server.log();
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Adding the search words to the database, once, for 20001 notes: a "
                     "large one takes a while"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Search words: 10000 of 20001 notes"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Search words: 20000 of 20001 notes"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Added the search words to the database: 20001 notes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Adding the search index notes_search_trgm to the database, once: a "
                     "large one takes a while"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Added the search index notes_search_trgm to the database"),
            std::string::npos)
      << log;
  {
    DatabaseFile db(server);
    EXPECT_EQ(db.rows("SELECT to_regclass('notes_search_trgm') IS NOT NULL").at(0).at(0), "t");
    EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_words"), "20001");
    EXPECT_EQ(db.value("SELECT count(*) FROM notes_search_pending"), "0");
  }
  // Once only: the next start finds it there.
  server.restart();
  EXPECT_EQ(server.log().find("Adding the search index", log.size()), std::string::npos);
  EXPECT_EQ(server.log().find("Adding the search words", log.size()), std::string::npos);
  EXPECT_EQ(server.log().find("Search words:", log.size()), std::string::npos);
}

}  // namespace
}  // namespace qm::test
