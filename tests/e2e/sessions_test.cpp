// /api/sessions/list and /api/sessions/remove through the running server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "account_support.h"
#include "credentials/digest.h"
#include "harness.h"

namespace qm::test {
namespace {

// Drives the two session routes over HTTP and checks both the replies and the rows behind them.
// Each test starts a server of its own, gets tokens by signing up and logging in, and opens the
// database to turn a token into the session id that the remove route takes. Listings are parsed
// into ListedSession values, and whether a session outlived a removal is also probed with
// /api/loggedin. The broken-database tests damage the schema, expect one particular error code and
// put the schema back before the next step, so their steps depend on their order.
struct ListedSession {
  std::string device;
  // The row's sessionid column, the number a remove request takes; not the account's id.
  int64_t id = 0;
  // True on the item of the token that made the request.
  bool thisSession = false;
};

// The caller's session list; fails the test unless it is a 200 array of well-formed items.
std::vector<ListedSession> listSessions(const TestServer& server, const std::string& token) {
  HttpResponse response = server.post("/api/sessions/list", tokenBody(token));
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  std::vector<ListedSession> sessions;
  boost::json::value reply = parseJson(response.body);
  // The checks above only record failures, so an error reply, which is an object, still gets here.
  // as_array() needs an array; the empty result makes a caller's size check fail as well.
  if (!reply.is_array()) {
    ADD_FAILURE() << "not an array: " << response.body;
    return sessions;
  }
  for (const boost::json::value& item : reply.as_array()) {
    const boost::json::object& object = item.as_object();
    // Together with the three reads below, this shows that an item carries no further member.
    EXPECT_EQ(object.size(), 3u) << response.body;
    sessions.push_back({std::string(object.at("device").as_string()), object.at("id").as_int64(),
                        object.at("thisSession").as_bool()});
  }
  return sessions;
}

// The token is escaped as a JSON string, but sessionIdNumber goes in as raw JSON text. That lets a
// test send what an int64_t cannot carry, such as 2.7, 1e30 or a quoted "1".
std::string removeBody(const std::string& token, const std::string& sessionIdNumber) {
  return "{\"secretKey\":" + jsonString(token) + ",\"sessionId\":" + sessionIdNumber + "}";
}

// The table keeps the digest of a token, so the token is hashed before the lookup. In this table
// sessionid names the row, while id is the account that owns it.
int64_t sessionIdOf(ScratchDatabase& db, const std::string& token) {
  return db.integer("SELECT sessionid FROM sessions WHERE session = ?",
                    {credentials::tokenDigest(token)});
}

// Pins the reply byte for byte: the order of the members, no blanks between them, and the id as a
// bare number.
TEST(SessionList, OneSessionExactBody) {
  TestServer server;
  std::string token = signUp(server, "single");
  ScratchDatabase db(server);
  int64_t id = sessionIdOf(db, token);
  // Sign-up without a User-Agent stores the empty device.
  HttpResponse response = server.post("/api/sessions/list", tokenBody(token));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "[{\"device\":\"\",\"id\":" + std::to_string(id) + ",\"thisSession\":true}]");
}

TEST(SessionList, MarksExactlyTheCallerAndShowsNoTokens) {
  TestServer server;
  // The sign-up opens the first session, with an empty device. The devices of the two logins hold
  // angle brackets and quotes, so the escaping of the reply is exercised too.
  std::vector<std::string> tokens = {signUp(server, "many")};
  tokens.push_back(logIn(server, "many", "pw", "phone <1>"));
  tokens.push_back(logIn(server, "many", "pw", "laptop \"2\""));
  std::string outsider = signUp(server, "outsider");
  logIn(server, "outsider", "pw", "outsider device");
  ScratchDatabase db(server);

  // Keyed by token, it gives the device each caller should find on its own item, and labels the
  // trace of a failure.
  const std::map<std::string, std::string> deviceOf = {
      {tokens[0], ""}, {tokens[1], "phone <1>"}, {tokens[2], "laptop \"2\""}};
  std::set<int64_t> expectedIds;
  for (const std::string& token : tokens) expectedIds.insert(sessionIdOf(db, token));

  for (const std::string& caller : tokens) {
    SCOPED_TRACE(deviceOf.at(caller));
    HttpResponse response = server.post("/api/sessions/list", tokenBody(caller));
    // Neither the tokens nor their stored digests may show, and that goes for the caller's own as
    // well as for those of the other two sessions.
    for (const std::string& token : tokens) {
      EXPECT_EQ(response.body.find(token), std::string::npos) << "token text in the reply";
      EXPECT_EQ(response.body.find(credentials::tokenDigest(token)), std::string::npos);
    }
    // The angle brackets of the phone's device travel as Unicode escapes; parsing gives the plain
    // characters back, which the device check at the end of the loop relies on.
    EXPECT_NE(response.body.find("\\u003c1\\u003e"), std::string::npos) << response.body;

    std::vector<ListedSession> sessions = listSessions(server, caller);
    ASSERT_EQ(sessions.size(), 3u);
    std::set<int64_t> ids;
    for (const ListedSession& session : sessions) ids.insert(session.id);
    EXPECT_EQ(ids, expectedIds);  // the outsider's sessions are not among them
    // An assertion that stops the test, because the iterator found next is dereferenced and would
    // be the end iterator if no item were marked.
    ASSERT_EQ(std::count_if(sessions.begin(), sessions.end(),
                            [](const ListedSession& s) { return s.thisSession; }),
              1);
    auto mine = std::find_if(sessions.begin(), sessions.end(),
                             [](const ListedSession& s) { return s.thisSession; });
    EXPECT_EQ(mine->id, sessionIdOf(db, caller));
    EXPECT_EQ(mine->device, deviceOf.at(caller));
  }

  // The reverse view: the outsider sees its sign-up and its login, two sessions, and none of the
  // first account's three.
  std::vector<ListedSession> outsiders = listSessions(server, outsider);
  ASSERT_EQ(outsiders.size(), 2u);
  for (const ListedSession& session : outsiders) EXPECT_EQ(expectedIds.count(session.id), 0u);
}

TEST(SessionRoutes, RefuseBadBodiesAndUnknownTokens) {
  TestServer server;
  std::string token = signUp(server, "refuser");
  ScratchDatabase db(server);
  // An id that exists, so the removal with an unknown token can be refused for its token alone.
  std::string id = std::to_string(sessionIdOf(db, token));
  struct Case {
    std::string route;
    std::string body;
    int status;
    std::string reply;
  };
  // A JSON string or number is well-formed JSON but no object, and is answered like the empty
  // body. A quoted "1" is refused as a session id: only a number will do.
  const std::vector<Case> cases = {
      {"/api/sessions/list", "", 400, R"({"error":"Invalid JSON"})"},
      {"/api/sessions/list", "\"x\"", 400, R"({"error":"Invalid JSON"})"},
      {"/api/sessions/list", tokenBody("unknown"), 401, R"({"error":"Invalid session"})"},
      {"/api/sessions/remove", "12", 400, R"({"error":"Invalid JSON"})"},
      {"/api/sessions/remove", removeBody("unknown", id), 401, R"({"error":"Invalid session"})"},
      // Both fields are read before the token is looked up.
      {"/api/sessions/remove", tokenBody("unknown"), 400,
       R"({"error":"Missing or invalid field: sessionId"})"},
      {"/api/sessions/remove", removeBody(token, "\"1\""), 400,
       R"({"error":"Missing or invalid field: sessionId"})"},
  };
  for (const Case& c : cases) {
    HttpResponse response = server.post(c.route, c.body);
    EXPECT_EQ(response.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(response.body, c.reply) << c.route << " " << c.body;
  }
  // No refused request removed anything, and the token used in the last case still works.
  EXPECT_EQ(listSessions(server, token).size(), 1u);
}

TEST(SessionRemove, OwnCurrentSessionLogsTheCallerOut) {
  TestServer server;
  std::string token = signUp(server, "selfremover");
  // A second session of the same account, needed to look at the list once the first token is dead.
  std::string other = logIn(server, "selfremover");
  ScratchDatabase db(server);
  HttpResponse response = server.post("/api/sessions/remove",
                                      removeBody(token, std::to_string(sessionIdOf(db, token))));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":true})");
  EXPECT_EQ(server.post("/api/sessions/list", tokenBody(token)).body,
            R"({"error":"Invalid session"})");
  // Only the removed session went; the account's other one is left alone.
  EXPECT_EQ(listSessions(server, other).size(), 1u);
}

TEST(SessionRemove, AnotherSessionOfTheAccountDisappears) {
  TestServer server;
  std::string caller = signUp(server, "tidy");
  std::string stale = logIn(server, "tidy", "pw", "old phone");
  std::string kept = logIn(server, "tidy", "pw", "tablet");
  ScratchDatabase db(server);
  int64_t staleId = sessionIdOf(db, stale);

  EXPECT_EQ(server.post("/api/sessions/remove", removeBody(caller, std::to_string(staleId))).body,
            R"({"success":true})");
  std::vector<ListedSession> sessions = listSessions(server, caller);
  // Three sessions were opened and one was removed.
  ASSERT_EQ(sessions.size(), 2u);
  for (const ListedSession& session : sessions) EXPECT_NE(session.id, staleId);
  // The removed session is not merely left out of the list: its token is refused, while the
  // tablet's goes on working.
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(stale)).status, 401);
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(kept)).status, 200);
}

// With a target id of 2 the body says 2.7, and session 2 is removed. Rounding would aim at 3 and
// leave the target's token working, so the 401 below tells the two apart.
TEST(SessionRemove, FractionalIdIsTruncated) {
  TestServer server;
  std::string caller = signUp(server, "fraction");
  std::string target = logIn(server, "fraction");
  ScratchDatabase db(server);
  int64_t targetId = sessionIdOf(db, target);
  EXPECT_EQ(
      server.post("/api/sessions/remove", removeBody(caller, std::to_string(targetId) + ".7")).body,
      R"({"success":true})");
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(target)).status, 401);
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(caller)).status, 200);
}

// The id exists but belongs to another account, which gives 403; an id that no row has gives 422
// instead (see IdsThatNoRowHas).
TEST(SessionRemove, OtherAccountsSessionIsRefusedAndStays) {
  TestServer server;
  std::string caller = signUp(server, "intruder");
  std::string victim = signUp(server, "victim");
  ScratchDatabase db(server);
  HttpResponse response = server.post("/api/sessions/remove",
                                      removeBody(caller, std::to_string(sessionIdOf(db, victim))));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"error":"Session does not belong to user"})");
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(victim)).status, 200);
  EXPECT_EQ(listSessions(server, victim).size(), 1u);
}

TEST(SessionRemove, IdsThatNoRowHas) {
  TestServer server;
  std::string caller = signUp(server, "seeker");
  std::string removed = logIn(server, "seeker");
  ScratchDatabase db(server);
  // Read before the removal, since the row that holds the id is gone afterwards.
  std::string removedId = std::to_string(sessionIdOf(db, removed));
  ASSERT_EQ(server.post("/api/sessions/remove", removeBody(caller, removedId)).status, 200);

  // -0.5 truncates to 0, and removedId shows that a second removal of one session is no success.
  // 9223372036854775808 is 2^63, one past the largest int64_t, and 1e30 lies far outside on either
  // side; such numbers get the same answer as an id without a row, not a 400.
  for (const std::string& id :
       {std::string("0"), std::string("-0.5"), std::string("-1"), removedId,
        std::string("9223372036854775808"), std::string("1e30"), std::string("-1e30")}) {
    HttpResponse response = server.post("/api/sessions/remove", removeBody(caller, id));
    EXPECT_EQ(response.status, 422) << id;
    EXPECT_EQ(response.body, R"({"error":"Target session not found"})") << id;
  }
  // No odd id was turned into that of the caller's session, the only one left.
  EXPECT_EQ(listSessions(server, caller).size(), 1u);
}

TEST(SessionList, BrokenDatabaseIsAnInternalError) {
  TestServer server;
  std::string token = signUp(server, "broken");
  ScratchDatabase db(server);
  int64_t userId = db.userId("broken");

  // The token lookup still works, the listing's own query cannot be prepared (by a fresh
  // process: a running one may notice the changed schema only when stepping).
  db.script("ALTER TABLE sessions RENAME COLUMN device TO gadget");
  server.restart();
  expectInternalError(server, server.post("/api/sessions/list", tokenBody(token)),
                      "/api/sessions/list query", "UNKNOWN-API-SESSIONS-LIST-DBQUERY");
  db.script("ALTER TABLE sessions RENAME COLUMN gadget TO device");

  // A row whose device is NULL cannot be read as text.
  db.exec("INSERT INTO sessions (session, id, device) VALUES ('no-device', ?, NULL)", {userId});
  // The caller's own row is readable, yet one unreadable row fails the whole reply: no partial
  // list is sent.
  expectInternalError(server, server.post("/api/sessions/list", tokenBody(token)),
                      "/api/sessions/list row scan", "UNKNOWN-API-SESSIONS-LIST-ROWSCAN");
  db.exec("DELETE FROM sessions WHERE session = 'no-device'");

  // Stepping fails when the device of the sign-up's session is computed.
  logIn(server, "broken");
  // Only the sign-up's row evaluates the failing expression; the login's row gives its device as
  // usual, so the query itself is valid and the error comes up while rows are fetched. The
  // expression is asked for as bytea because PostgreSQL needs one common type for the branches of
  // a CASE.
  db.replaceWithView("sessions", "SELECT sessionid, session, id, CASE WHEN sessionid = " +
                                     std::to_string(sessionIdOf(db, token)) + " THEN " +
                                     failingExpression("id", "bytea") +
                                     " ELSE device END AS device FROM sessions_hidden");
  expectInternalError(server, server.post("/api/sessions/list", tokenBody(token)),
                      "/api/sessions/list row iteration", "UNKNOWN-API-SESSIONS-LIST-ROWERR");
  db.restoreFromView("sessions");

  // The sign-up's and the login's sessions: the extra row is deleted, and the table is back with
  // its data.
  EXPECT_EQ(listSessions(server, token).size(), 2u);
}

TEST(SessionRemove, BrokenDatabaseIsAnInternalErrorAndRemovesNothing) {
  TestServer server;
  std::string caller = signUp(server, "remover");
  std::string target = logIn(server, "remover");
  ScratchDatabase db(server);
  std::string targetId = std::to_string(sessionIdOf(db, target));

  // The target's owner column reads as NULL: its lookup fails with something else than
  // "no row".
  db.replaceWithView("sessions", "SELECT sessionid, session, CASE WHEN sessionid = " + targetId +
                                     " THEN NULL ELSE id END AS id, device FROM sessions_hidden");
  expectInternalError(server, server.post("/api/sessions/remove", removeBody(caller, targetId)),
                      "/api/sessions/remove getSession()",
                      "UNKNOWN-API-SESSIONS-REMOVE-GETSESSION");
  db.restoreFromView("sessions");

  // Reads work, the deletion does not.
  db.replaceWithView("sessions", "SELECT * FROM sessions_hidden");
  // The owner can be read again, so the request gets past the lookup and the ownership check and
  // fails at the DELETE, which a view refuses.
  expectInternalError(server, server.post("/api/sessions/remove", removeBody(caller, targetId)),
                      "/api/sessions/remove Exec()", "UNKNOWN-API-SESSIONS-REMOVE-DBDELETE");
  db.restoreFromView("sessions");

  // Looked at only after the table is back: both sessions outlived the two failed removals.
  EXPECT_EQ(server.post("/api/loggedin", tokenBody(target)).status, 200);
  EXPECT_EQ(listSessions(server, caller).size(), 2u);
}

}  // namespace
}  // namespace qm::test
