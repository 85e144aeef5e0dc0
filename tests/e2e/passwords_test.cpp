// The legacy password route and the password change through the running server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth_support.h"
#include "credentials/password.h"

namespace qm::test {
namespace {

// Runs the password routes against one real server and judges them by replies, log text and the
// stored columns. The suite shares a single server, so accounts outlive the test that made them
// and each test signs up usernames of its own. A typical test signs up for a token, writes a
// password through a route, then logs in as a current or a legacy client to see which password
// counts. The database failure test at the end starts a separate server, because it blocks updates
// of the users table.
class Passwords : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Dereferences without a check, so it may be called only between suite set-up and tear-down, not
  // from a static initializer.
  static TestServer& server() { return *server_; }

  // The version is a parameter because the route answers differently by it; the token travels in
  // the body, not in a header.
  static HttpResponse addLegacy(const std::optional<std::string>& version, const std::string& token,
                                const std::string& legacyPassword) {
    return server().post("/api/v2/addlegacypassword",
                         stringBody({{"secretKey", token}, {"legacyPassword", legacyPassword}}),
                         versionHeader(version));
  }
  static HttpResponse changePassword(const std::string& token, const std::string& newPassword) {
    return server().post("/api/changepassword",
                         stringBody({{"secretKey", token}, {"newPassword", newPassword}}));
  }
  // A login of a client without the version header: checked against the legacy password.
  static HttpResponse legacyLogin(const std::string& username, const std::string& password) {
    return loginRequest(server(), std::nullopt, "", username, password);
  }
  // Logs in as a version 200 client with the current password, not the legacy one. The
  // expectations don't stop the test, so the later checks guard against a reply that isn't an
  // object or lacks a boolean flag. Such a reply yields false, but the recorded failure keeps an
  // EXPECT_FALSE around this call from passing unnoticed.
  static bool legacyPasswordNeeded(const std::string& username, const std::string& password) {
    HttpResponse response = loginRequest(server(), "200", "", username, password);
    boost::json::value reply = parseJson(response.body);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(reply.is_object() && reply.as_object().contains("legacyPasswordNeeded"))
        << response.body;
    if (!reply.is_object()) return false;
    const boost::json::value* needed = reply.as_object().if_contains("legacyPasswordNeeded");
    return needed != nullptr && needed->is_bool() && needed->as_bool();
  }

 private:
  static TestServer* server_;
};
TestServer* Passwords::server_ = nullptr;

const std::string kVersionTwoOnly = "This API can only be accessed by Quillmere 2.0 and above";

// ---------------------------------------------------------------------------------------
// /api/v2/addlegacypassword

TEST_F(Passwords, LegacyRouteIsForVersionTwoClientsOnly) {
  std::string token = signUp(server(), "Gatekeeper");
  struct Case {
    std::optional<std::string> version;
    std::string body;
  };
  // The check comes before the fields: a body without them gets the same answer.
  for (const Case& c :
       {Case{std::nullopt, stringBody({{"secretKey", token}, {"legacyPassword", "x"}})},
        Case{std::nullopt, "{}"}, Case{"", "{}"}, Case{"199", "{}"}, Case{"-5", "{}"},
        Case{"199", stringBody({{"secretKey", token}, {"legacyPassword", "x"}})}}) {
    HttpResponse response =
        server().post("/api/v2/addlegacypassword", c.body, versionHeader(c.version));
    EXPECT_EQ(response.status, 400) << c.version.value_or("(none)");
    EXPECT_EQ(response.body, errorBody(kVersionTwoOnly));
  }
  // Text that isn't a whole number is a different case from a low one: "199" and "-5" get the 400
  // above, while "abc" and "2.0" end as an internal error. The expected log context names
  // /api/login although the reply's code names this route.
  for (const char* version : {"abc", "2.0"}) {
    expectInternalError(server(), addLegacy(version, token, "x"), "/api/login versionCheck",
                        "UNKNOWN-API-ADDLEGACYPASSWORD-VERSIONCHECK");
  }
  // "nil" is the stored text for no legacy password, so none of the refused calls wrote anything,
  // including those with a good token and both fields.
  EXPECT_EQ(storedLegacyPassword(server(), "Gatekeeper"), "nil");
}

TEST_F(Passwords, LegacyRouteRefusesUnknownTokensAndMissingFields) {
  std::string token = signUp(server(), "Refusals");
  HttpResponse response = addLegacy("200", "not-a-token", "x");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, errorBody("Invalid session"));
  // The token is good here, so the missing field alone causes the refusal.
  response = server().post("/api/v2/addlegacypassword", stringBody({{"secretKey", token}}),
                           {{"X-Quillmere-Version", "200"}});
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, errorBody("Missing or invalid field: legacyPassword"));
  // "[1]" parses as JSON but isn't an object, and gets the same answer as malformed text.
  response = server().post("/api/v2/addlegacypassword", "[1]", {{"X-Quillmere-Version", "200"}});
  EXPECT_EQ(response.body, errorBody("Invalid JSON"));
  EXPECT_EQ(storedLegacyPassword(server(), "Refusals"), "nil");
}

TEST_F(Passwords, LegacyClientLogsInWithTheRecordedPassword) {
  std::string token = signUp(server(), "Oldclient", "newpw");
  // Baseline before the route is called, so the true result further down can only come from the
  // recorded hash.
  EXPECT_FALSE(legacyPasswordNeeded("Oldclient", "newpw"));

  // A client of version 2.0 copies over the hash text an older server kept.
  const std::string recorded = legacyHashText("old client pw", "OldClientSalt123");
  HttpResponse response = addLegacy("200", token, recorded);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"success\":true}");
  EXPECT_EQ(storedLegacyPassword(server(), "Oldclient"), recorded);

  response = legacyLogin("Oldclient", "old client pw");
  std::string key = keyOf(response);
  // The whole body is compared: a legacy client gets the key alone, without the
  // legacyPasswordNeeded field that version 200 clients receive.
  EXPECT_EQ(response.body, "{\"key\":" + jsonString(key) + "}");
  EXPECT_TRUE(tokenWorks(server(), key));
  // The current password doesn't open a legacy login, and neither does the legacyChain result for
  // the right password when sent in its place.
  for (const std::string& wrong : {std::string("newpw"), legacyChain("old client pw")}) {
    response = legacyLogin("Oldclient", wrong);
    EXPECT_EQ(response.status, 401) << wrong;
    EXPECT_EQ(response.body, errorBody("Incorrect password"));
  }
  // This login uses "newpw" and must succeed, so recording a legacy password leaves the current
  // one working beside it.
  EXPECT_TRUE(legacyPasswordNeeded("Oldclient", "newpw"));

  // A second call replaces the first.
  EXPECT_EQ(addLegacy("250", token, legacyHashText("second", "SecondSalt123456")).status, 200);
  EXPECT_EQ(legacyLogin("Oldclient", "old client pw").status, 401);
  keyOf(legacyLogin("Oldclient", "second"));
}

TEST_F(Passwords, PlainLegacyTextIsOnRecordButNeverKept) {
  // Any text that is neither nil nor a hash text cannot be checked: the account reports a
  // legacy password, a legacy login answers 422, and the text itself is not on disk.
  struct Case {
    const char* username;
    // Chooses the way in: true sends the text along with the sign-up, false signs up first and
    // then calls the route. Both must treat the text alike.
    bool throughSignUp;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Plainsignup", true, "plain via sign-up 7d41e0"},
      {"Plainroute", false, "plain via the route 2b9f63"},
      {"Otherlegacyform", false, "scrypt:16384:8:1$OtherSalt4a7c$00"},
  };
  // Filled by the first case and compared in the later ones, so the test needs no knowledge of the
  // placeholder's actual text, only that it doesn't vary with the input or the way in.
  std::optional<std::string> placeholder;
  for (const Case& c : cases) {
    if (c.throughSignUp) {
      keyOf(signUpRequest(server(), c.username, "pw", "200", c.text));
    } else {
      EXPECT_EQ(addLegacy("200", signUp(server(), c.username, "pw"), c.text).status, 200);
    }
    EXPECT_TRUE(legacyPasswordNeeded(c.username, "pw")) << c.username;
    // Even the exact text that was submitted gets 422 instead of a login, and "pw" gets 422
    // instead of 401, since there is no usable hash to compare with.
    for (const std::string& password : {c.text, std::string("pw")}) {
      HttpResponse response = legacyLogin(c.username, password);
      EXPECT_EQ(response.status, 422) << c.username;
      EXPECT_EQ(response.body, errorBody("Invalid hash format"));
    }
    std::optional<std::string> stored = storedLegacyPassword(server(), c.username);
    ASSERT_TRUE(stored.has_value());
    if (!placeholder) placeholder = stored;
    EXPECT_EQ(stored, placeholder) << "one fixed placeholder for every such text";
    EXPECT_NE(*stored, "nil");
    // Looks for the submitted text in the database and then in the log. The texts are distinctive,
    // so a hit would not be a chance match.
    EXPECT_FALSE(databaseHolds(server(), c.text)) << c.text;
    EXPECT_EQ(server().log().find(c.text), std::string::npos) << c.text;
  }
}

TEST_F(Passwords, LegacyTextNilRemovesTheLegacyPassword) {
  std::string token = signUp(server(), "Backtonil", "pw");
  // Puts a legacy password on record first, so that the following "nil" has something to remove.
  EXPECT_EQ(addLegacy("200", token, "something").status, 200);
  EXPECT_EQ(addLegacy("200", token, "nil").status, 200);
  EXPECT_EQ(storedLegacyPassword(server(), "Backtonil"), "nil");
  EXPECT_FALSE(legacyPasswordNeeded("Backtonil", "pw"));
  // Sending "nil" as the password must not match the stored "nil"; it is refused like any other
  // text.
  for (const char* password : {"nil", "something"}) {
    HttpResponse response = legacyLogin("Backtonil", password);
    EXPECT_EQ(response.status, 422) << password;
    EXPECT_EQ(response.body, errorBody("Invalid hash format"));
  }
}

TEST_F(Passwords, ReadyMadeHashIsStoredUnchanged) {
  // The tests' own legacy hash texts agree with those of another program.
  EXPECT_EQ(legacyHashText(kReadyMadePassword, "ReadyMadeSalt123"), kReadyMadeHash);
  std::string token = signUp(server(), "Readymade", "pw");
  EXPECT_EQ(addLegacy("200", token, kReadyMadeHash).status, 200);
  EXPECT_EQ(storedLegacyPassword(server(), "Readymade"), kReadyMadeHash);
  // Closes the loop: the server itself must accept the password for this hash, beyond storing the
  // text intact.
  keyOf(legacyLogin("Readymade", kReadyMadePassword));
}

TEST_F(Passwords, EmptyLegacyPasswordIsOnRecord) {
  std::string token = signUp(server(), "Emptylegacy", "pw");
  EXPECT_EQ(addLegacy("200", token, "").status, 200);
  EXPECT_TRUE(legacyPasswordNeeded("Emptylegacy", "pw"));
  HttpResponse response = legacyLogin("Emptylegacy", "");
  EXPECT_EQ(response.status, 422);
  EXPECT_EQ(response.body, errorBody("Invalid hash format"));
}

// ---------------------------------------------------------------------------------------
// /api/changepassword

TEST_F(Passwords, ChangeReplacesThePasswordAndKeepsEverySession) {
  // Signs up with a legacy hash so that the change has a legacy password it could wrongly touch.
  std::string signUpToken = keyOf(signUpRequest(server(), "Changeme", "before", "200",
                                                legacyHashText("legacy pw", "ChangemeSalt1234")));
  std::string otherToken = logIn(server(), "Changeme", "before", "Other/1");
  std::optional<std::string> legacyBefore = storedLegacyPassword(server(), "Changeme");

  // Sent with the second session's token, so the loop below covers the session that made the
  // change, one that didn't, and one opened afterwards.
  HttpResponse response = changePassword(otherToken, "after");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"success\":true}");

  response = loginRequest(server(), "200", "", "Changeme", "before");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, errorBody("Incorrect password"));
  std::string newToken = logIn(server(), "Changeme", "after");
  for (const std::string& token : {signUpToken, otherToken, newToken}) {
    EXPECT_TRUE(tokenWorks(server(), token));
  }
  // The stored text is unchanged and still opens a legacy login: the two passwords are changed
  // independently.
  EXPECT_EQ(storedLegacyPassword(server(), "Changeme"), legacyBefore);
  keyOf(legacyLogin("Changeme", "legacy pw"));
}

TEST_F(Passwords, ChangeToTheEmptyPassword) {
  std::string token = signUp(server(), "Emptynew", "pw");
  EXPECT_EQ(changePassword(token, "").status, 200);
  logIn(server(), "Emptynew", "");
}

TEST_F(Passwords, ChangeRefusesUnknownTokensAndMissingFields) {
  signUp(server(), "Unchanged", "pw");
  // Kept for the comparison at the end, which shows that no refused request altered the stored
  // password.
  std::optional<std::string> before = storedPassword(server(), "Unchanged");
  HttpResponse response = changePassword("not-a-token", "x");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, errorBody("Invalid session"));
  response = server().post("/api/changepassword", stringBody({{"newPassword", "x"}}));
  EXPECT_EQ(response.body, errorBody("Missing or invalid field: secretKey"));
  // The token "t" is no session either, yet the answer is about newPassword: field types are
  // checked before the session. A number is refused, not converted to text.
  response = server().post("/api/changepassword", "{\"secretKey\":\"t\",\"newPassword\":1}");
  EXPECT_EQ(response.body, errorBody("Missing or invalid field: newPassword"));
  response = server().post("/api/changepassword", "");
  EXPECT_EQ(response.body, errorBody("Invalid JSON"));
  EXPECT_EQ(storedPassword(server(), "Unchanged"), before);
}

// ---------------------------------------------------------------------------------------
// A broken database

TEST(PasswordDatabaseFailures, UpdatesThatFailAnswerTheirCodes) {
  TestServer server;
  ScratchDatabase db(server);
  // The account must exist before the trigger is set, so that there is a row whose update can be
  // refused.
  std::string token = signUp(server, "Stuck", "pw");
  db.refuseWrites("refuse_update", "BEFORE UPDATE", "users", "refused by the test trigger");

  expectInternalError(server,
                      server.post("/api/changepassword",
                                  stringBody({{"secretKey", token}, {"newPassword", "new"}})),
                      "/api/changepassword Exec()", "UNKNOWN-API-CHANGEPASSWORD-DBUPDATE");
  // Clearing with "nil" is also an update of the users row, so the trigger stops it too.
  expectInternalError(server,
                      server.post("/api/v2/addlegacypassword",
                                  stringBody({{"secretKey", token}, {"legacyPassword", "nil"}}),
                                  {{"X-Quillmere-Version", "200"}}),
                      "/api/login/addlegacypassword Exec()", "UNKNOWN-API-LOGIN-ADDLEGACYPASSWORD");
  // The trigger's own message in the log ties the failures to the refused write and not to some
  // other error.
  EXPECT_NE(server.log().find("refused by the test trigger"), std::string::npos);

  // With the trigger gone, the old password and the old token both still work, so the failed
  // change left the account as it was.
  db.dropTrigger("refuse_update", "users");
  logIn(server, "Stuck", "pw");
  EXPECT_TRUE(tokenWorks(server, token));
}

}  // namespace
}  // namespace qm::test
