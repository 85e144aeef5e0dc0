// /api/userinfo, /api/loggedin and /api/deleteaccount through the running server.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "account_support.h"
#include "credentials/digest.h"
#include "ground/log.h"
#include "harness.h"

namespace qm::test {
namespace {

// The token with the letter case of its first letter turned round.
std::string swapCaseOfOneLetter(std::string token) {
  // The token is taken by value, so the caller's copy stays usable. A token with no letters would
  // come back unchanged and still be accepted, failing the 401 case that relies on this helper.
  for (char& c : token) {
    // std::isalpha is undefined for negative values, hence the cast to unsigned char.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                      : static_cast<char>(std::toupper(c));
      // Stopping at the first letter keeps the difference to one character: "7aB" becomes "7AB".
      break;
    }
  }
  return token;
}

const char* const kAccountRoutes[] = {"/api/userinfo", "/api/loggedin", "/api/deleteaccount"};

// Eight bodies go to three routes against one server and one account, 24 requests in all. Sharing
// the account is possible because a refused request must change nothing, even on
// /api/deleteaccount.
TEST(AccountRoutes, RefuseBadBodiesAndUnknownTokens) {
  TestServer server;
  std::string token = signUp(server, "refusals");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Well-formed JSON that is not an object, such as [], gets the same reply as broken JSON. A
  // secretKey of the wrong type gets the same reply as an absent one. Both are 400; 401 is kept
  // for a well-formed token that matches no session.
  const std::vector<Case> cases = {
      {"", 400, R"({"error":"Invalid JSON"})"},
      {"   ", 400, R"({"error":"Invalid JSON"})"},
      {"[]", 400, R"({"error":"Invalid JSON"})"},
      {R"({"secretKey":)", 400, R"({"error":"Invalid JSON"})"},
      {R"({"secretKey":"no-such-token"})", 401, R"({"error":"Invalid session"})"},
      // A token differing only in letter case is another token.
      {tokenBody(swapCaseOfOneLetter(token)), 401, R"({"error":"Invalid session"})"},
      {R"({"secretKey":12})", 400, R"({"error":"Missing or invalid field: secretKey"})"},
      {"{}", 400, R"({"error":"Missing or invalid field: secretKey"})"},
  };
  for (const char* route : kAccountRoutes) {
    for (const Case& c : cases) {
      HttpResponse response = server.post(route, c.body);
      EXPECT_EQ(response.status, c.status) << route << " " << c.body;
      EXPECT_EQ(response.body, c.reply) << route << " " << c.body;
    }
  }
  // None of the refusals touched the account.
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(token)).status, 200);
  // A refused request is the client's mistake, so it must not leave the kind of line that
  // expectInternalError looks for.
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
}

TEST(UserInfo, NewAccountFiguresInKeyOrder) {
  TestServer::Options options;
  options.maxStorage = 12345;
  TestServer server(options);
  // Reading the clock on both sides of the sign-up brackets the creation time. The figures are
  // whole seconds and may all be equal, so the checks below include both ends.
  int64_t before = log::unixSeconds();
  std::string token = signUp(server, "MixedCase");
  int64_t after = log::unixSeconds();
  ScratchDatabase db(server);
  // The id is read from the database rather than assumed, since the exact body compared below
  // contains it.
  int64_t id = db.userId("MixedCase");

  HttpResponse response = server.post("/api/userinfo", tokenBody(token));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  boost::json::value reply = parseJson(response.body);
  // The is_object test must come first, and the assertion must stop the test on failure, because
  // the reads that follow rely on a string member.
  ASSERT_TRUE(reply.is_object() && reply.as_object().at("created").is_string()) << response.body;
  std::string created(reply.as_object().at("created").as_string());
  int64_t createdSeconds = std::stoll(created);
  EXPECT_GE(createdSeconds, before);
  EXPECT_LE(createdSeconds, after);
  // The whole body, so key order, compactness and the absence of the password are checked.
  EXPECT_EQ(response.body, "{\"created\":\"" + created + "\",\"id\":" + std::to_string(id) +
                               ",\"notecount\":0,\"storagemax\":12345,\"storageused\":0,"
                               "\"username\":\"MixedCase\"}");
}

// Expected use is 2 + 5 + 3 + 10 = 20. Counting bytes would give 21, because the accented letter
// takes two, and including the other account's note would add 10 more and make the note count 3.
TEST(UserInfo, CountsCharactersOfTheCallersNotesOnly) {
  TestServer::Options options;
  // The quota is below the 20 characters stored. The notes are inserted straight into the
  // database, so the reply must report use above the maximum instead of capping it.
  options.maxStorage = 10;
  TestServer server(options);
  std::string token = signUp(server, "writer");
  signUp(server, "other");
  ScratchDatabase db(server);
  int64_t writer = db.userId("writer");
  db.addNote(writer, "ab", "h\xc3\xa9llo");  // 2 + 5 characters (8 bytes)
  db.addNote(writer, "<&>", "0123456789");   // 3 + 10: more than the quota in all
  db.addNote(db.userId("other"), "not", "counted");

  HttpResponse response = server.post("/api/userinfo", tokenBody(token));
  ASSERT_EQ(response.status, 200) << response.body;
  boost::json::object reply = parseJson(response.body).as_object();
  EXPECT_EQ(reply.at("notecount").as_int64(), 2);
  EXPECT_EQ(reply.at("storageused").as_int64(), 20);
  EXPECT_EQ(reply.at("storagemax").as_int64(), 10);
  EXPECT_EQ(reply.at("username").as_string(), "writer");
}

// The reply follows from the session row: a positive owner id gives 200, zero or a negative one
// 403, and a token without a row 401. Whether the owner's account still exists makes no difference
// here.
TEST(LoggedIn, AnswersBySessionRowAlone) {
  TestServer server;
  std::string token = signUp(server, "present");
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(token)).body, R"({"loggedin":true})");

  ScratchDatabase db(server);
  // Session rows whose owner id is not positive, and one whose account row is gone.
  db.exec("INSERT INTO sessions (session, id, device) VALUES (?, 0, '')",
          {credentials::tokenDigest("zero-owner")});
  // The table holds a digest of the token, so the row is written with the digest while the request
  // below sends the plain text.
  db.exec("INSERT INTO sessions (session, id, device) VALUES (?, -5, '')",
          {credentials::tokenDigest("negative-owner")});
  // Signing up creates the session; deleting the users row directly then leaves that session
  // behind, which /api/deleteaccount would not do.
  std::string orphan = signUp(server, "orphan");
  db.exec("DELETE FROM users WHERE username = 'orphan'");

  struct Case {
    std::string token;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {token, 200, R"({"loggedin":true})"},
      {orphan, 200, R"({"loggedin":true})"},
      {"zero-owner", 403, R"({"loggedin":false})"},
      {"negative-owner", 403, R"({"loggedin":false})"},
      {"never-issued", 401, R"({"error":"Invalid session"})"},
  };
  for (const Case& c : cases) {
    HttpResponse response = server.post("/api/loggedin", tokenBody(c.token));
    EXPECT_EQ(response.status, c.status) << c.reply;
    EXPECT_EQ(response.body, c.reply);
  }

  // The orphaned session authenticates, but its figures cannot be read.
  expectInternalError(server, server.post("/api/userinfo", tokenBody(orphan)),
                      "/api/userinfo getUser()", "UNKNOWN-API-USERINFO-GETUSER");
  // expectInternalError checks the log line up to the colon after the seconds, so the error text
  // itself is checked here.
  EXPECT_NE(server.log().find("sql: no rows in result set"), std::string::npos);
}

// The sessions table stays in place, so the token is still accepted and the request gets as far as
// reading the storage figures.
TEST(UserInfo, BrokenNotesTableIsAnInternalError) {
  TestServer server;
  std::string token = signUp(server, "figures");
  ScratchDatabase db(server);
  // Storage use is kept in `spaces`; SQLite sums it from `notes` where that table is missing
  // (files made before it), PostgreSQL databases always have it.
  db.hideTable("spaces");
  db.hideTable("notes");
  expectInternalError(server, server.post("/api/userinfo", tokenBody(token)),
                      "/api/userinfo getSpace()", "UNKNOWN-API-USERINFO-GETSPACE");
  // The table named in the error depends on the engine: SQLite falls back from spaces and fails on
  // notes, while PostgreSQL fails on spaces.
  EXPECT_NE(server.log().find(missingTableError(forEngine("notes", "spaces"))), std::string::npos)
      << server.log();

  // The same server and token must work once the tables are back, showing that the failure neither
  // ended the session nor needs a restart.
  db.restoreTable("notes");
  db.restoreTable("spaces");
  EXPECT_EQ(server.post("/api/userinfo", tokenBody(token)).status, 200);
}

TEST(DeleteAccount, EndsEveryTokenRemovesEverythingAndFreesTheName) {
  TestServer server;
  // The two further logins spell the name in other letter cases yet must reach this same account,
  // giving it three sessions.
  std::vector<std::string> tokens = {signUp(server, "Leaving")};
  tokens.push_back(logIn(server, "leaving", "pw", "phone"));
  tokens.push_back(logIn(server, "LEAVING", "pw", "laptop"));
  std::string staying = signUp(server, "staying");
  ScratchDatabase db(server);
  // Ids are looked up before the deletion, as the name no longer leads to a row afterwards.
  int64_t leaving = db.userId("Leaving");
  int64_t stayingId = db.userId("staying");
  db.addNote(leaving, "one", "first");
  db.addNote(leaving, "two", "second");
  db.addNote(stayingId, "kept", "note");

  // The middle token is used, so the loop below covers a session opened before it, one opened
  // after it and the one that made the request.
  HttpResponse response = server.post("/api/deleteaccount", tokenBody(tokens[1]));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":true})");

  for (const std::string& token : tokens) {
    for (const char* route : kAccountRoutes) {
      HttpResponse after = server.post(route, tokenBody(token));
      EXPECT_EQ(after.status, 401) << route;
      EXPECT_EQ(after.body, R"({"error":"Invalid session"})") << route;
    }
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE id = ?", {leaving}), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM notes WHERE creator = ?", {leaving}), 0);
  // In sessions, the id column holds the owner's user id, so this counts the account's remaining
  // sessions.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = ?", {leaving}), 0);

  // The other account is untouched.
  HttpResponse other = server.post("/api/userinfo", tokenBody(staying));
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(parseJson(other.body).as_object().at("notecount").as_int64(), 1);

  // The name is free again, for a new account with nothing in it.
  std::string again = signUp(server, "leaving");
  HttpResponse fresh = server.post("/api/userinfo", tokenBody(again));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  boost::json::object figures = parseJson(fresh.body).as_object();
  // A new id means that nothing still stored under the old one could attach to the new account.
  EXPECT_NE(figures.at("id").as_int64(), leaving);
  EXPECT_EQ(figures.at("notecount").as_int64(), 0);
  EXPECT_EQ(figures.at("storageused").as_int64(), 0);
}

// Each of the three deletions failing in turn: its own code and log line, and nothing of
// the account deleted, the deletions that ran before it included.
TEST(DeleteAccount, FailureDeletesNothing) {
  TestServer server;
  std::string token = signUp(server, "survivor");
  std::string second = logIn(server, "survivor");
  ScratchDatabase db(server);
  int64_t id = db.userId("survivor");
  db.addNote(id, "title", "content");
  db.addNote(id, "title", "content");

  struct Case {
    std::string table;
    std::string view;  // empty: the table is hidden instead
    std::string context;
    std::string code;
  };
  // A view keeps the rows readable, so with sessions replaced the token can still be looked up and
  // the request reaches the deletion meant to fail. The contexts differ from one another, so the
  // search through the whole log cannot be satisfied by a line from an earlier round.
  const std::vector<Case> cases = {
      {"notes", "", "/api/deleteaccount notes Exec()", "UNKNOWN-API-DELETEACCOUNT-NOTESDELETE"},
      {"users", "SELECT * FROM users_hidden", "/api/deleteaccount user Exec()",
       "UNKNOWN-API-DELETEACCOUNT-USERDELETE"},
      {"sessions", "SELECT * FROM sessions_hidden", "/api/deleteaccount session Exec()",
       "UNKNOWN-API-DELETEACCOUNT-SESSIONDELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.view.empty()) {
      db.hideTable(c.table);
    } else {
      db.replaceWithView(c.table, c.view);
    }
    // An ASSERT failing inside the helper returns from the helper alone, so the table is still
    // restored below and the next round starts from a whole database.
    expectInternalError(server, server.post("/api/deleteaccount", tokenBody(token)), c.context,
                        c.code);
    if (c.view.empty()) {
      db.restoreTable(c.table);
    } else {
      db.restoreFromView(c.table);
    }

    // These counts need the real tables back under their own names. They match the setup: two
    // notes with identical text, one account, and two sessions from the sign-up and the login.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM notes WHERE creator = ?", {id}), 2);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE id = ?", {id}), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = ?", {id}), 2);
    // The second token is used because a partly applied deletion could have ended the session that
    // did not make the request.
    HttpResponse info = server.post("/api/userinfo", tokenBody(second));
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(parseJson(info.body).as_object().at("notecount").as_int64(), 2);
  }

  // With the database whole again the deletion goes through.
  EXPECT_EQ(server.post("/api/deleteaccount", tokenBody(token)).body, R"({"success":true})");
  // Deleting with the first token must end the second one too.
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(second)).status, 401);
}

}  // namespace
}  // namespace qm::test
