// Access end to end: every route that takes a session token, called with no token, an empty
// one, one of a deleted account, one of a removed session, one differing in a letter and so
// on, and with another account's note or session id: each is refused with its reply and
// changes nothing in the database. And no reply or log line carries a token, a password, a
// password hash, a session digest or the master key.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "harness.h"
#include "legacy_hash.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

const std::string kMasterKey = "master-Key-7f3a9c2e61d4";
const std::string kAlicePassword = "alice-Password-5512";
const std::string kBobPassword = "bob-Password-90817";
const std::string kLegacyPassword = "legacy-Password-3321";
const std::string kNewPassword = "changed-Password-7788";

// Every row of every table, as text, in a fixed order.
std::vector<std::vector<std::string>> snapshot(const DatabaseFile& db) {
  std::vector<std::vector<std::string>> all;
  for (const std::string& query :
       {std::string("SELECT 'users', id, username, password, created, versionTwoLegacyPassword "
                    "FROM users ORDER BY id"),
        std::string("SELECT 'notes', id, creator, created, edited, title, content FROM notes "
                    "ORDER BY id"),
        std::string("SELECT 'sessions', sessionid, session, id, device FROM sessions ORDER BY "
                    "sessionid"),
        // The next ids: a refusal gives none out.
        forEngine("SELECT 'sequence', name, seq FROM sqlite_sequence ORDER BY name",
                  "SELECT 'sequence', sequencename, last_value FROM pg_sequences "
                  "ORDER BY sequencename")}) {
    for (auto& row : db.rows(query)) all.push_back(std::move(row));
  }
  return all;
}

std::string keyOf(const HttpResponse& response) {
  boost::json::value reply = parseJson(response.body);
  if (!reply.is_object() || !reply.as_object().contains("key")) return {};
  return std::string(reply.as_object().at("key").as_string());
}

// The same text with its character at `at` replaced by another letter or digit.
std::string oneLetterOff(std::string token, size_t at) {
  token[at] = token[at] == 'a' ? 'b' : 'a';
  return token;
}

// A route that reads `secretKey`, with the other members it needs to get past its field
// checks, and what it answers when the caller names another account's note or session.
struct Route {
  std::string path;
  std::string idMember;  // "noteId", "sessionId" or empty
  std::string members;   // further members, each with a leading comma
  Headers headers;
  int foreignStatus = 0;
  std::string foreignMessage;
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServer::Options options;
    options.secret = kMasterKey;
    server_ = std::make_unique<TestServer>(options);
    db_ = std::make_unique<DatabaseFile>(*server_);

    alice_ = signUpTracked("alice", kAlicePassword);
    bob_ = signUpTracked("bob", kBobPassword);
    aliceNote_ = newNoteId(alice_, "alice's note");
    bobNote_ = newNoteId(bob_, "bob's note");
    logInTracked("bob", kBobPassword);
    bobSession_ = std::stoll(db_->value(
        "SELECT max(sessionid) FROM sessions WHERE id = (SELECT id FROM users WHERE username = ?)",
        "bob"));
    // A legacy password on record, so there is a second hash text to look out for.
    collect(server_->post(
        "/api/v2/addlegacypassword",
        body(alice_, ",\"legacyPassword\":" +
                         jsonString(legacyHashText(kLegacyPassword, "AccessLegacySalt"))),
        {{"X-Quillmere-Version", "200"}}));

    // A session of alice's that she removed, and an account that was deleted.
    removedToken_ = logInTracked("alice", kAlicePassword);
    int64_t removedId = std::stoll(db_->value("SELECT max(sessionid) FROM sessions"));
    EXPECT_EQ(collect(server_->post("/api/sessions/remove",
                                    body(alice_, ",\"sessionId\":" + std::to_string(removedId))))
                  .body,
              kSuccessBody);
    deletedToken_ = signUpTracked("gone", "gone-Password-44120");
    rememberStoredSecrets();
    EXPECT_EQ(collect(server_->post("/api/deleteaccount", body(deletedToken_))).body, kSuccessBody);
  }

  std::string signUpTracked(const std::string& name, const std::string& password) {
    HttpResponse response =
        server_->post("/api/signup", "{\"username\":" + jsonString(name) +
                                         ",\"password\":" + jsonString(password) + "}");
    EXPECT_EQ(response.status, 200) << response.body;
    return track(response);
  }
  std::string logInTracked(const std::string& name, const std::string& password) {
    HttpResponse response =
        server_->post("/api/login",
                      "{\"passwordchange\":\"\",\"username\":" + jsonString(name) +
                          ",\"password\":" + jsonString(password) + "}",
                      {{"X-Quillmere-Version", "200"}});
    EXPECT_EQ(response.status, 200) << response.body;
    return track(response);
  }
  // A reply that hands out a token holds that token and nothing else of note.
  std::string track(const HttpResponse& response) {
    std::string token = keyOf(response);
    EXPECT_EQ(token.size(), 512u) << response.body;
    boost::json::object reply = parseJson(response.body).as_object();
    reply.erase("key");
    reply.erase("legacyPasswordNeeded");
    EXPECT_TRUE(reply.empty()) << response.body;
    tokens_.push_back(token);
    return token;
  }

  int64_t newNoteId(const std::string& token, const std::string& title) {
    EXPECT_EQ(
        collect(server_->post("/api/newnote", body(token, ",\"noteName\":" + jsonString(title))))
            .body,
        kSuccessBody);
    return std::stoll(db_->value("SELECT max(id) FROM notes WHERE title = ?", title));
  }

  static std::string body(const std::string& token, const std::string& members = "") {
    return "{\"secretKey\":" + jsonString(token) + members + "}";
  }

  HttpResponse collect(HttpResponse response) {
    replies_ += response.body;
    for (const auto& [name, value] : response.headers) replies_ += name + ": " + value + "\n";
    return response;
  }

  // Hash texts and session digests as stored: they must never leave the server either.
  void rememberStoredSecrets() {
    for (const auto& row :
         db_->rows("SELECT password FROM users UNION SELECT versionTwoLegacyPassword FROM users "
                   "UNION SELECT session FROM sessions")) {
      if (row[0] == "nil") continue;
      // Only what follows the hash texts' common prefix is secret.
      const size_t dollar = row[0].find('$');
      hidden_.insert(dollar == std::string::npos ? row[0] : row[0].substr(dollar + 1));
    }
  }

  // Fails for every secret of which some 16 characters in a row appear in `text`.
  void expectNoSecretIn(const std::string& text, const std::string& where) {
    std::vector<std::string> secrets(hidden_.begin(), hidden_.end());
    secrets.insert(secrets.end(), tokens_.begin(), tokens_.end());
    for (const std::string& plain :
         {kMasterKey, kAlicePassword, kBobPassword, kLegacyPassword, kNewPassword}) {
      secrets.push_back(plain);
    }
    constexpr size_t kWindow = 16;
    for (const std::string& secret : secrets) {
      ASSERT_GE(secret.size(), kWindow);
      bool found = false;
      for (size_t at = 0; at + kWindow <= secret.size() && !found; ++at) {
        found = text.find(secret.substr(at, kWindow)) != std::string::npos;
      }
      EXPECT_FALSE(found) << where << " carries a secret: " << secret.substr(0, 24) << "...";
    }
  }

  std::vector<Route> routes() const {
    const std::string noteEdit = ",\"content\":\"c\",\"title\":\"t\"";
    return {
        {"/api/userinfo", "", "", {}, 0, ""},
        {"/api/loggedin", "", "", {}, 0, ""},
        {"/api/listnotes", "", "", {}, 0, ""},
        {"/api/exportnotes", "", "", {}, 0, ""},
        {"/api/importnotes",
         "",
         ",\"notes\":" +
             jsonString("[{\"created\":\"1\",\"edited\":\"1\",\"title\":\"i\",\"content\":\"c\"}]"),
         {},
         0,
         ""},
        {"/api/newnote", "", ",\"noteName\":\"n\"", {}, 0, ""},
        {"/api/readnote", "noteId", "", {}, 422, "Note does not belong to user"},
        {"/api/editnote", "noteId", noteEdit, {}, 403, "Note does not belong to user"},
        {"/api/removenote", "noteId", "", {}, 403, "Note does not belong to user"},
        {"/api/sessions/list", "", "", {}, 0, ""},
        {"/api/changepassword", "", ",\"newPassword\":" + jsonString(kNewPassword), {}, 0, ""},
        {"/api/v2/addlegacypassword",
         "",
         ",\"legacyPassword\":" +
             jsonString(legacyHashText("other-Legacy-Password-1", "OtherLegacySalt1")),
         {{"X-Quillmere-Version", "200"}},
         0,
         ""},
        {"/api/sessions/remove", "sessionId", "", {}, 403, "Session does not belong to user"},
        // Last: a successful call ends the account.
        {"/api/deleteaccount", "", "", {}, 0, ""},
    };
  }

  std::string idMembers(const Route& route, bool foreign, int64_t ownSession) const {
    if (route.idMember == "noteId") {
      return ",\"noteId\":" + std::to_string(foreign ? bobNote_ : aliceNote_);
    }
    if (route.idMember == "sessionId") {
      return ",\"sessionId\":" + std::to_string(foreign ? bobSession_ : ownSession);
    }
    return "";
  }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<DatabaseFile> db_;
  std::string alice_, bob_, removedToken_, deletedToken_;
  int64_t aliceNote_ = 0, bobNote_ = 0, bobSession_ = 0;
  std::vector<std::string> tokens_;
  std::unordered_set<std::string> hidden_;
  std::string replies_;
};

TEST_F(AccessTest, EveryAuthenticatedRouteRefusesWhatIsNotItsCallersAndChangesNothing) {
  const std::string aliceDigest = db_->value(
      "SELECT session FROM sessions WHERE id = (SELECT id FROM users WHERE username = 'alice')");
  struct TokenCase {
    std::string name;
    std::string member;  // the secretKey member with its leading comma, or nothing
    int status;
    std::string message;
  };
  const std::string invalidSession = "Invalid session";
  const std::string missingToken = "Missing or invalid field: secretKey";
  const std::vector<TokenCase> tokenCases = {
      {"no token field", "", 400, missingToken},
      {"token of another type", ",\"secretKey\":12", 400, missingToken},
      {"empty token", ",\"secretKey\":\"\"", 401, invalidSession},
      {"token of a deleted account", ",\"secretKey\":" + jsonString(deletedToken_), 401,
       invalidSession},
      {"token of a removed session", ",\"secretKey\":" + jsonString(removedToken_), 401,
       invalidSession},
      {"first letter differs", ",\"secretKey\":" + jsonString(oneLetterOff(alice_, 0)), 401,
       invalidSession},
      {"last letter differs", ",\"secretKey\":" + jsonString(oneLetterOff(alice_, 511)), 401,
       invalidSession},
      {"token cut short by a letter", ",\"secretKey\":" + jsonString(alice_.substr(0, 511)), 401,
       invalidSession},
      {"token with a letter more", ",\"secretKey\":" + jsonString(alice_ + "a"), 401,
       invalidSession},
      {"the stored digest as the token", ",\"secretKey\":" + jsonString(aliceDigest), 401,
       invalidSession},
  };

  const auto before = snapshot(*db_);
  for (const Route& route : routes()) {
    for (const TokenCase& c : tokenCases) {
      SCOPED_TRACE(route.path + ", " + c.name);
      // The body starts with a dummy member so that every case can add its token member
      // with a leading comma, or leave it out.
      std::string text =
          "{\"unused\":0" + c.member + idMembers(route, false, 0) + route.members + "}";
      HttpResponse response = collect(server_->post(route.path, text, route.headers));
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, errorBody(c.message));
      EXPECT_EQ(snapshot(*db_), before);
    }
    if (!route.idMember.empty()) {
      SCOPED_TRACE(route.path + ", another account's " + route.idMember);
      HttpResponse response = collect(server_->post(
          route.path, body(alice_, idMembers(route, true, 0) + route.members), route.headers));
      EXPECT_EQ(response.status, route.foreignStatus);
      EXPECT_EQ(response.body, errorBody(route.foreignMessage));
      EXPECT_EQ(snapshot(*db_), before);
    }
  }

  // The same requests with the caller's own token and ids go through: the refusals above
  // were the token's and the ids' doing, not the requests' shape.
  const std::string spare = logInTracked("alice", kAlicePassword);
  const int64_t spareSession = std::stoll(db_->value("SELECT max(sessionid) FROM sessions"));
  rememberStoredSecrets();
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.path + " with the caller's own token");
    HttpResponse response = collect(server_->post(
        route.path, body(alice_, idMembers(route, false, spareSession) + route.members),
        route.headers));
    EXPECT_EQ(response.status, 200) << response.body;
    rememberStoredSecrets();
  }
  EXPECT_EQ(server_->post("/api/loggedin", body(spare)).status, 401)
      << "deletion ends every session";
  expectNoSecretIn(replies_, "a reply");
}

// A session lookup that fails in the database is no verdict on the token: every route
// answers its own internal error and logs it, the client keeps its session, and once the
// database is whole the same token works again. A token that names no session is still a
// plain 401, and logs nothing.
TEST_F(AccessTest, AFailedSessionLookupIsTheRoutesInternalErrorAndEndsNoSession) {
  const std::map<std::string, std::string> codes = {
      {"/api/userinfo", "UNKNOWN-API-USERINFO-GETSESSION"},
      {"/api/loggedin", "UNKNOWN-API-LOGGEDIN-GETSESSION"},
      {"/api/listnotes", "UNKNOWN-API-LISTNOTES-GETSESSION"},
      {"/api/exportnotes", "UNKNOWN-API-EXPORTNOTES-GETSESSION"},
      {"/api/importnotes", "UNKNOWN-API-IMPORTNOTES-GETSESSION"},
      {"/api/newnote", "UNKNOWN-API-NEWNOTE-GETSESSION"},
      {"/api/readnote", "UNKNOWN-API-READNOTE-GETSESSION"},
      {"/api/editnote", "UNKNOWN-API-EDITNOTE-GETSESSION"},
      {"/api/removenote", "UNKNOWN-API-REMOVENOTE-GETSESSION"},
      {"/api/sessions/list", "UNKNOWN-API-SESSIONS-LIST-GETSESSION"},
      {"/api/changepassword", "UNKNOWN-API-CHANGEPASSWORD-GETSESSION"},
      {"/api/v2/addlegacypassword", "UNKNOWN-API-ADDLEGACYPASSWORD-GETSESSION"},
      {"/api/sessions/remove", "UNKNOWN-API-SESSIONS-REMOVE-GETSESSION"},
      {"/api/deleteaccount", "UNKNOWN-API-DELETEACCOUNT-GETSESSION"},
  };
  ASSERT_EQ(codes.size(), routes().size());

  const std::string unknownToken = oneLetterOff(alice_, 7);
  const size_t logBefore = server_->log().size();
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.path + ", a token that names no session");
    HttpResponse response = server_->post(
        route.path, body(unknownToken, idMembers(route, false, 0) + route.members), route.headers);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, errorBody("Invalid session"));
  }
  EXPECT_EQ(server_->log().substr(logBefore).find("[ERROR]"), std::string::npos)
      << server_->log().substr(logBefore);

  const auto before = snapshot(*db_);
  db_->hideTable("sessions");
  for (const Route& route : routes()) {
    const std::string& code = codes.at(route.path);
    for (const std::string& token : {alice_, unknownToken}) {
      SCOPED_TRACE(route.path + (token == alice_ ? ", the caller's token" : ", an unknown token"));
      const size_t logAt = server_->log().size();
      HttpResponse response = server_->post(
          route.path, body(token, idMembers(route, false, 0) + route.members), route.headers);
      EXPECT_EQ(response.status, 500);
      EXPECT_EQ(response.body, internalErrorBody(code));
      const std::string logged = server_->log().substr(logAt);
      EXPECT_NE(logged.find("[ERROR] Unknown in " + route.path + " getSession() at "),
                std::string::npos)
          << logged;
      EXPECT_NE(logged.find(missingTableError("sessions")), std::string::npos) << logged;
    }
  }
  db_->restoreTable("sessions");
  EXPECT_EQ(snapshot(*db_), before);
  // Every route again, the account's deletion last: the session outlived the failure.
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.path + " once the database is whole");
    HttpResponse response = server_->post(
        route.path, body(alice_, idMembers(route, false, 0) + route.members), route.headers);
    if (route.idMember == "sessionId") {
      EXPECT_EQ(response.status, 422) << response.body;  // session 0: none, but authenticated
    } else {
      EXPECT_EQ(response.status, 200) << response.body;
    }
  }
}

TEST_F(AccessTest, UserListingRefusesAnythingButTheMasterKeyAndChangesNothing) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key field", "{}", 400, "Missing or invalid field: masterkey"},
      {"key of another type", "{\"masterkey\":1}", 400, "Missing or invalid field: masterkey"},
      {"empty key", "{\"masterkey\":\"\"}", 401, "Invalid master key"},
      {"a session token", "{\"masterkey\":" + jsonString(alice_) + "}", 401, "Invalid master key"},
      {"last letter differs",
       "{\"masterkey\":" + jsonString(oneLetterOff(kMasterKey, kMasterKey.size() - 1)) + "}", 401,
       "Invalid master key"},
      {"key cut short", "{\"masterkey\":" + jsonString(kMasterKey.substr(1)) + "}", 401,
       "Invalid master key"},
      {"key with a letter more", "{\"masterkey\":" + jsonString(kMasterKey + "x") + "}", 401,
       "Invalid master key"},
      {"the key under another name", "{\"secretKey\":" + jsonString(kMasterKey) + "}", 400,
       "Missing or invalid field: masterkey"},
  };
  const auto before = snapshot(*db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = collect(server_->post("/api/listusers", c.body));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, errorBody(c.message));
    EXPECT_EQ(snapshot(*db_), before);
  }
  HttpResponse listing =
      collect(server_->post("/api/listusers", "{\"masterkey\":" + jsonString(kMasterKey) + "}"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(parseJson(listing.body).as_array().size(), 2u) << listing.body;
  expectNoSecretIn(replies_, "a reply");
}

TEST_F(AccessTest, NoReplyOrLogLineCarriesASecret) {
  // Replies that hold account data: figures, sessions, notes, the user list.
  for (const char* route : {"/api/userinfo", "/api/sessions/list", "/api/exportnotes",
                            "/api/listnotes", "/api/loggedin"}) {
    for (const std::string& token : {alice_, bob_}) {
      EXPECT_EQ(collect(server_->post(route, body(token))).status, 200) << route;
    }
  }
  EXPECT_EQ(
      collect(server_->post("/api/listusers", "{\"masterkey\":" + jsonString(kMasterKey) + "}"))
          .status,
      200);
  // Refusals that meet a password: wrong ones (a legacy one included), a password change
  // asked with a wrong password, and a change refused for a bad token.
  for (const std::string& wrong : {kBobPassword, kLegacyPassword, kNewPassword}) {
    EXPECT_EQ(
        collect(server_->post("/api/login",
                              "{\"passwordchange\":\"\",\"username\":\"alice\",\"password\":" +
                                  jsonString(wrong) + "}",
                              {{"X-Quillmere-Version", "200"}}))
            .status,
        401);
  }
  EXPECT_EQ(collect(server_->post("/api/login", "{\"passwordchange\":" + jsonString(kNewPassword) +
                                                    ",\"username\":\"bob\",\"password\":" +
                                                    jsonString(kAlicePassword) + "}"))
                .status,
            401);
  collect(server_->post("/api/changepassword",
                        body(removedToken_, ",\"newPassword\":" + jsonString(kNewPassword))));
  // A failure with its log line, while a login holds the password, the new hash and the
  // token: the session table is gone.
  db_->exec("ALTER TABLE sessions RENAME TO sessions_hidden");
  HttpResponse failed = collect(server_->post(
      "/api/login", "{\"passwordchange\":" + jsonString(kNewPassword) +
                        ",\"username\":\"bob\",\"password\":" + jsonString(kBobPassword) + "}"));
  db_->exec("ALTER TABLE sessions_hidden RENAME TO sessions");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, internalErrorBody("UNKNOWN-API-LOGIN-SESSIONINSERT"));
  rememberStoredSecrets();  // bob's new hash included

  ASSERT_FALSE(replies_.empty());
  expectNoSecretIn(replies_, "a reply");
  const std::string log = server_->log();
  EXPECT_NE(log.find("[ERROR] Unknown in /api/login session Exec() at"), std::string::npos) << log;
  expectNoSecretIn(log, "the log");
}

}  // namespace
}  // namespace qm::test
