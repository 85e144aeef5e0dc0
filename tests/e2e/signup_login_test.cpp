// Sign-up and login through the running server: names, client versions, every login mode,
// the stored texts, sessions, the sign-up race, and the replies to a broken database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth_support.h"
#include "credentials/digest.h"
#include "credentials/password.h"
#include "ground/log.h"

namespace qm::test {
namespace {

// One server for the tests that do not break the database; each test uses its own names.
class SignUpLogin : public testing::Test {
 protected:
  // GoogleTest runs this once for each suite built on the fixture, not once per test. The derived
  // suites share the same static pointer, which works because suites run one after another: a
  // suite's server is deleted and the pointer cleared before the next suite fills it.
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences the pointer
  // without a check. Rows and log lines from earlier tests in the suite are still there, so counts
  // need a filter by name.
  static TestServer& server() { return *server_; }

 private:
  static TestServer* server_;
};
TestServer* SignUpLogin::server_ = nullptr;

// Keeps two outcomes apart: a stored text that cannot be checked fails the test through the status
// expectation, while a wrong password just gives false. Starting `match` at false means an error
// that leaves it untouched cannot read as a match.
bool verifies(const std::string& storedHash, const std::string& password) {
  bool match = false;
  Status status = credentials::verifyHash(storedHash, password, &match);
  EXPECT_TRUE(status.ok()) << status.message();
  return match;
}

// ---------------------------------------------------------------------------------------
// Sign-up

TEST_F(SignUpLogin, SignUpStoresTheAccountAndItsFirstSession) {
  // Taken before the request, so the stored creation time has to fall between this value and the
  // clock read after the reply. Both bounds are inclusive because the times are whole seconds and
  // may well be equal.
  int64_t before = log::unixSeconds();
  HttpResponse response = signUpRequest(server(), "MainPath1", "secret pw", std::nullopt,
                                        std::nullopt, {{"User-Agent", "TestAgent/1.0 (e2e)"}});
  std::string key = keyOf(response);
  // The whole body is compared, so an extra field would fail here. A sign-up without a version
  // header is answered with the key alone.
  EXPECT_EQ(response.body, "{\"key\":" + jsonString(key) + "}");
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");

  std::optional<std::string> hash = storedPassword(server(), "MainPath1");
  ASSERT_TRUE(hash.has_value());
  // The scrypt prefix checked on the next line takes 17 of the 162 bytes, which leaves 145 for
  // everything after its `$`. A change to the stored format therefore shows here even if the
  // password still verifies.
  EXPECT_EQ(hash->size(), 162u);
  EXPECT_TRUE(hash->starts_with("scrypt:32768:8:1$")) << *hash;
  EXPECT_TRUE(verifies(*hash, "secret pw"));
  EXPECT_EQ(storedLegacyPassword(server(), "MainPath1"), "nil");
  std::optional<std::string> created =
      storedText(server(), "SELECT created FROM users WHERE username = ?", "MainPath1");
  // Must be an assertion that stops the test, because the next line dereferences the optional and
  // parses its text as a number.
  ASSERT_TRUE(created.has_value());
  int64_t createdSeconds = std::stoll(*created);
  EXPECT_GE(createdSeconds, before);
  EXPECT_LE(createdSeconds, log::unixSeconds());

  // One session, stored by digest: the token itself appears nowhere.
  ScratchDatabase db(server());
  int64_t userId = db.userId("MainPath1");
  // In `sessions`, the `id` column holds the user's id rather than an id of the session, so
  // counting by it gives the number of sessions of one account.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = ?", {userId}), 1);
  EXPECT_EQ(
      db.integer("SELECT id FROM sessions WHERE session = ?", {credentials::tokenDigest(key)}),
      userId);
  // Looking up the raw key must find nothing, while its digest finds the row above. Code that
  // reads sessions therefore has to pass a client's key through tokenDigest() first.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE session = ?", {key}), 0);
  EXPECT_EQ(storedText(server(), "SELECT device FROM sessions WHERE session = ?",
                       credentials::tokenDigest(key)),
            "TestAgent/1.0 (e2e)");
  EXPECT_TRUE(tokenWorks(server(), key));
  EXPECT_NE(server().log().find("[INFO] Added new user at "), std::string::npos);
}

TEST_F(SignUpLogin, SessionDeviceIsEmptyWithoutUserAgent) {
  std::string key = keyOf(signUpRequest(server(), "NoAgent", "pw"));
  // The expected value is an empty string, not an empty optional. The two do not compare equal, so
  // the session row must exist and hold an empty device text.
  EXPECT_EQ(storedText(server(), "SELECT device FROM sessions WHERE session = ?",
                       credentials::tokenDigest(key)),
            std::string());
}

// One name and password pair with the expected verdict. The label becomes part of the test's name,
// so it must be unique in the table and made of letters and digits.
struct NameCase {
  const char* label;
  std::string username;
  std::string password;
  bool accepted;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of NameCase. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

// Takes the shared server from SignUpLogin and GetParam() from the interface. SignUpLogin is
// already a testing::Test, so testing::TestWithParam, which brings in a second Test base, would
// not fit here.
class SignUpNames : public SignUpLogin, public testing::WithParamInterface<NameCase> {};

TEST_P(SignUpNames, FollowTheAccountRules) {
  const NameCase& c = GetParam();
  HttpResponse response = signUpRequest(server(), c.username, c.password);
  ScratchDatabase db(server());
  // Counted for accepted and refused names alike: a refusal has to leave no row behind, not merely
  // answer 422. This relies on no two accepted cases using the same name.
  int64_t stored = db.integer("SELECT COUNT(*) FROM users WHERE username = ?", {c.username});
  if (c.accepted) {
    keyOf(response);
    EXPECT_EQ(stored, 1);
  } else {
    EXPECT_EQ(response.status, 422);
    EXPECT_EQ(response.body, errorBody("Invalid username or password"));
    EXPECT_EQ(stored, 0);
  }
}

// The length limit is tested on both sides: 20 bytes pass, 21 fail. The Kelvin sign is a non-ASCII
// character whose Unicode lower case is a plain `k`, so folding case before checking would let it
// in. Its literal is split because the `e` after `\xaa` would otherwise be read as another hex
// digit. The trailing newline catches a pattern whose end anchor also matches before a final
// newline.
INSTANTIATE_TEST_SUITE_P(
    Rules, SignUpNames,
    testing::Values(NameCase{"TwentyBytes", "abcdefghij0123456789", "pw", true},
                    NameCase{"OneCharacterPassword", "Shortpw", "x", true},
                    NameCase{"TwentyOneBytes", "abcdefghij0123456789k", "pw", false},
                    NameCase{"Underscore", "under_score", "pw", false},
                    NameCase{"Blank", "has blank", "pw", false},
                    NameCase{"Hyphen", "hy-phen", "pw", false},
                    NameCase{"NonAsciiLetter", "caf\xc3\xa9", "pw", false},
                    NameCase{"KelvinSign",
                             "\xe2\x84\xaa"
                             "elvin",
                             "pw", false},
                    NameCase{"TrailingNewline", "newline\n", "pw", false},
                    NameCase{"EmptyName", "", "pw", false},
                    NameCase{"EmptyPassword", "Nopassword", "", false}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// Names are compared without regard to letter case but stored as first typed. The two counts at
// the end show both halves: one row under the lowered name, and that row still spelled `Casey`.
TEST_F(SignUpLogin, NameTakenInAnyLetterCase) {
  signUp(server(), "Casey");
  for (const char* again : {"Casey", "casey", "CASEY", "cAsEy"}) {
    HttpResponse response = signUpRequest(server(), again, "other");
    EXPECT_EQ(response.status, 409) << again;
    EXPECT_EQ(response.body, errorBody("Username is taken")) << again;
  }
  ScratchDatabase db(server());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE lower(username) = 'casey'"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE username = 'Casey'"), 1);
}

TEST_F(SignUpLogin, MissingOrMistypedFieldsAreRefused) {
  struct Case {
    std::string body;
    std::string field;
  };
  // The body `null` is valid JSON without any fields, so it is answered as a missing field and not
  // as invalid JSON. It also shows the order of the checks: username is reported before password.
  for (const Case& c :
       {Case{"{\"password\":\"pw\"}", "username"}, Case{"{\"username\":\"Fieldless\"}", "password"},
        Case{"{\"username\":5,\"password\":\"pw\"}", "username"}, Case{"null", "username"}}) {
    HttpResponse response = server().post("/api/signup", c.body);
    EXPECT_EQ(response.status, 400) << c.body;
    EXPECT_EQ(response.body, errorBody("Missing or invalid field: " + c.field)) << c.body;
  }
  HttpResponse response = server().post("/api/signup", "{\"username\":");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, errorBody("Invalid JSON"));
}

TEST_F(SignUpLogin, UnparsableVersionHeaderFailsBeforeTheNameIsChecked) {
  // Each value starts with digits, so a parser that stops at the first odd character would accept
  // it: `200a` would pass as 200 and `1e3` as 1. The header has to be a whole number from end to
  // end.
  for (const char* version : {"2.0", "200a", "1e3"}) {
    // The name is invalid too: the version check comes first.
    HttpResponse response = signUpRequest(server(), "not valid!", "pw", version);
    expectInternalError(server(), response, "/api/signup versionCheck",
                        "UNKNOWN-API-SIGNUP-VERSIONCHECK");
    EXPECT_NE(server().log().find("\"" + std::string(version) + "\""), std::string::npos)
        << "the log line names the value " << version;
  }
}

// One combination of version header and legacyPassword field, with the kind of text expected in
// the account. Cases marked kPlaceholder or kFieldAsIs must set legacyPassword, because the test
// dereferences it for them.
struct LegacyCase {
  const char* label;
  std::optional<std::string> version;
  std::optional<std::string> legacyPassword;  // nullopt: the field is not sent
  enum { kNil, kPlaceholder, kFieldAsIs } stored;
};
void PrintTo(const LegacyCase& c, std::ostream* out) { *out << c.label; }

class SignUpLegacy : public SignUpLogin, public testing::WithParamInterface<LegacyCase> {};

TEST_P(SignUpLegacy, StoresNilOrAHashNeverTheClearText) {
  const LegacyCase& c = GetParam();
  std::string name = std::string("Legacy") + c.label;
  // Account names may have at most 20 bytes, and `Legacy` uses 6, so 14 bytes of the label
  // survive. `Version250Empty` becomes `LegacyVersion250Empt`. Labels must therefore differ within
  // their first 14 characters, or two cases would ask for the same name.
  name.resize(std::min<size_t>(name.size(), 20));
  keyOf(signUpRequest(server(), name, "pw", c.version, c.legacyPassword));
  std::optional<std::string> stored = storedLegacyPassword(server(), name);
  ASSERT_TRUE(stored.has_value());
  switch (c.stored) {
    case LegacyCase::kNil:
      EXPECT_EQ(*stored, "nil");
      break;
    case LegacyCase::kFieldAsIs:
      EXPECT_EQ(*stored, *c.legacyPassword);
      break;
    case LegacyCase::kPlaceholder:
      // On record, but neither nil nor a hash text, and never the client's text.
      EXPECT_NE(*stored, "nil");
      EXPECT_FALSE(credentials::looksLikeHashText(*stored)) << *stored;
      // An empty text is found at position 0 of any string, so the search below would fail for the
      // Version250Empty case however the server behaved.
      if (!c.legacyPassword->empty()) {
        EXPECT_EQ(stored->find(*c.legacyPassword), std::string::npos) << *stored;
        EXPECT_FALSE(databaseHolds(server(), *c.legacyPassword));
      }
      break;
  }
}

// The field counts from version 200 on. Below that, including the negative number and the missing
// or empty header, `nil` is stored even when a field was sent. From 200 on there are three
// outcomes: a hash text in the accepted form is kept as it is, the text `nil` stays `nil`, and
// anything else, such as an scrypt text with cost 16384, becomes the placeholder.
INSTANTIATE_TEST_SUITE_P(
    Versions, SignUpLegacy,
    testing::Values(LegacyCase{"NoHeader", std::nullopt, "unread", LegacyCase::kNil},
                    LegacyCase{"EmptyHeader", "", std::nullopt, LegacyCase::kNil},
                    LegacyCase{"Version199", "199", std::nullopt, LegacyCase::kNil},
                    LegacyCase{"Negative", "-5", std::nullopt, LegacyCase::kNil},
                    LegacyCase{"Version200", "200", "old secret 5c1d", LegacyCase::kPlaceholder},
                    LegacyCase{"Version250Empty", "250", "", LegacyCase::kPlaceholder},
                    LegacyCase{"OtherHashForm", "200", "scrypt:16384:8:1$Salt9e4b$00",
                               LegacyCase::kPlaceholder},
                    LegacyCase{"TextNil", "200", "nil", LegacyCase::kNil},
                    LegacyCase{"ReadyMadeHash", "200", kReadyMadeHash, LegacyCase::kFieldAsIs}),
    [](const testing::TestParamInfo<LegacyCase>& info) { return info.param.label; });

TEST_F(SignUpLogin, LegacyPasswordIsNotReadBelowVersionTwo) {
  // A mistyped legacyPassword does not matter when the field is not read...
  HttpResponse response = server().post(
      "/api/signup", "{\"username\":\"Unreadfield\",\"password\":\"pw\",\"legacyPassword\":5}",
      {{"X-Quillmere-Version", "199"}});
  keyOf(response);
  // ...and is refused when it is, before any account is stored.
  response = signUpRequest(server(), "Needsfield", "pw", "200");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, errorBody("Missing or invalid field: legacyPassword"));
  // The 400 alone would not show when the field was checked. Finding no row proves that the
  // refusal came before the user insert.
  ScratchDatabase db(server());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE username = 'Needsfield'"), 0);
}

TEST_F(SignUpLogin, ParallelSignUpsOfOneNameCreateOneAccount) {
  // `Racer` appears twice, so the race covers identical names as well as names that differ in
  // letter case.
  const std::vector<std::string> spellings = {"Racer", "racer", "RACER", "rAcEr",
                                              "RaCeR", "raceR", "Racer", "rACER"};
  // Sized before any thread starts, so the vector never reallocates and each thread writes an
  // element of its own. That is why no lock is needed.
  std::vector<HttpResponse> responses(spellings.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < spellings.size(); ++i) {
    // The index is captured by value because the loop changes `i` while threads are running. The
    // rest is captured by reference and outlives the threads, which are joined before the function
    // goes on.
    threads.emplace_back(
        [&, i] { responses[i] = signUpRequest(server(), spellings[i], "pw" + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();

  // Which thread wins is left open. Exactly one must get 200, and the others must get the ordinary
  // 409: a sign-up that passes the name check but loses at the insert may not surface as an
  // internal error.
  std::optional<size_t> winner;
  for (size_t i = 0; i < responses.size(); ++i) {
    if (responses[i].status == 200) {
      EXPECT_FALSE(winner.has_value()) << "two sign-ups succeeded";
      winner = i;
    } else {
      EXPECT_EQ(responses[i].status, 409) << responses[i].body;
      EXPECT_EQ(responses[i].body, errorBody("Username is taken"));
    }
  }
  ASSERT_TRUE(winner.has_value());
  ScratchDatabase db(server());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE lower(username) = 'racer'"), 1);
  // The winner's session belongs to the one account, whose password is the winner's.
  std::string key = keyOf(responses[*winner]);
  int64_t userId = db.integer("SELECT id FROM users WHERE lower(username) = 'racer'");
  EXPECT_EQ(
      db.integer("SELECT id FROM sessions WHERE session = ?", {credentials::tokenDigest(key)}),
      userId);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = ?", {userId}), 1);
  // The id is bound as text here, hence the cast, which lets both engines compare it with the
  // integer column. The stored spelling must be the winner's own, not a lowered form or that of
  // another thread.
  EXPECT_EQ(storedText(server(), "SELECT username FROM users WHERE id = CAST(? AS INTEGER)",
                       std::to_string(userId)),
            spellings[*winner]);
}

// ---------------------------------------------------------------------------------------
// Login

struct LoginCase {
  const char* label;
  std::optional<std::string> version;
  // Empty means a plain login. Any other text is the new password to store once the given one has
  // been accepted.
  std::string passwordchange;
  std::string username;
  std::string password;
  unsigned status;
  std::string error;          // for refusals
  bool legacyPasswordNeeded;  // reported: version 200 and above
};
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.label; }

// The account of the mode table: password "hashpw", and as its legacy password the hash text
// an older server kept for "legacypw". Rows with a password change set it to "hashpw" again,
// so the account stays the same for every row.
class LoginModes : public SignUpLogin, public testing::WithParamInterface<LoginCase> {
 protected:
  // Hides the base class's function, so the base has to be called explicitly, and first, because
  // it creates the server. The sign-up uses version 200 since the legacy password is ignored below
  // that, and it passes a ready-made hash text so that `legacypw` can be verified later.
  static void SetUpTestSuite() {
    SignUpLogin::SetUpTestSuite();
    keyOf(signUpRequest(server(), "Modes", "hashpw", "200",
                        legacyHashText("legacypw", "ModesLegacySalt1")));
  }
};

TEST_P(LoginModes, ChecksThePasswordOfTheMode) {
  const LoginCase& c = GetParam();
  std::optional<std::string> hashBefore = storedPassword(server(), "Modes");
  HttpResponse response =
      loginRequest(server(), c.version, c.passwordchange, c.username, c.password);
  // Stops here on a wrong status, so that the checks below do not try to take a key out of an
  // error reply.
  ASSERT_EQ(response.status, c.status) << response.body;
  if (c.status != 200) {
    EXPECT_EQ(response.body, errorBody(c.error));
    EXPECT_EQ(storedPassword(server(), "Modes"), hashBefore) << "a refusal changed nothing";
    return;
  }
  std::string key = keyOf(response);
  // Repeats the server's threshold on the test side. The empty header is ruled out before
  // std::stoll, which throws on an empty string. Version `199` gives false and `200` gives true.
  bool reportsLegacy = c.version && !c.version->empty() && std::stoll(*c.version) >= 200;
  if (reportsLegacy) {
    EXPECT_EQ(response.body, "{\"key\":" + jsonString(key) + ",\"legacyPasswordNeeded\":" +
                                 (c.legacyPasswordNeeded ? "true" : "false") + "}");
  } else {
    EXPECT_EQ(response.body, "{\"key\":" + jsonString(key) + "}");
  }
  EXPECT_TRUE(tokenWorks(server(), key));
  std::optional<std::string> hashAfter = storedPassword(server(), "Modes");
  if (c.passwordchange.empty()) {
    EXPECT_EQ(hashAfter, hashBefore);
  } else {
    // The new password equals the old one, so verifying it could not show that a change took
    // place. A different stored text does, because the salt is new.
    EXPECT_NE(hashAfter, hashBefore) << "a new salt for the changed password";
  }
}

// Versions below 200 check the legacy password, and versions from 200 on check the hash. The
// exception is a request without a header that carries a password change, which checks the hash
// too. So with the change set to `hashpw`, `legacypw` is refused without a header but accepted
// with `199`. The successful rows from 200 on report true because this account has a legacy
// password on record.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginModes,
    testing::Values(
        LoginCase{"NoHeaderChecksLegacy", std::nullopt, "", "Modes", "legacypw", 200, "", false},
        LoginCase{"NoHeaderRefusesHashPassword", std::nullopt, "", "Modes", "hashpw", 401,
                  "Incorrect password", false},
        // The stored text is of the chain: the chain itself is not the password.
        LoginCase{"NoHeaderRefusesTheChain", std::nullopt, "", "Modes", legacyChain("legacypw"),
                  401, "Incorrect password", false},
        LoginCase{"EmptyHeaderChecksLegacy", "", "", "Modes", "legacypw", 200, "", false},
        LoginCase{"NoHeaderWithChangeChecksHash", std::nullopt, "hashpw", "Modes", "hashpw", 200,
                  "", false},
        LoginCase{"NoHeaderWithChangeRefusesLegacy", std::nullopt, "hashpw", "Modes", "legacypw",
                  401, "Incorrect password", false},
        LoginCase{"Version199ChecksLegacy", "199", "", "Modes", "legacypw", 200, "", false},
        LoginCase{"Version199WithChangeChecksLegacy", "199", "hashpw", "Modes", "legacypw", 200, "",
                  false},
        LoginCase{"Version199RefusesHashPassword", "199", "hashpw", "Modes", "hashpw", 401,
                  "Incorrect password", false},
        LoginCase{"NegativeChecksLegacy", "-5", "", "Modes", "legacypw", 200, "", false},
        LoginCase{"Version200ChecksHash", "200", "", "Modes", "hashpw", 200, "", true},
        LoginCase{"Version200RefusesLegacy", "200", "", "Modes", "legacypw", 401,
                  "Incorrect password", false},
        LoginCase{"Version250WithChange", "250", "hashpw", "Modes", "hashpw", 200, "", true},
        LoginCase{"OtherLetterCase", "200", "", "mODES", "hashpw", 200, "", true},
        LoginCase{"UnknownName", "200", "", "Nobodyhere", "hashpw", 401, "User does not exist",
                  false},
        LoginCase{"UnknownNameLegacy", std::nullopt, "", "Nobodyhere", "legacypw", 401,
                  "User does not exist", false}),
    [](const testing::TestParamInfo<LoginCase>& info) { return info.param.label; });

TEST_F(SignUpLogin, LoginRefusesUnparsableVersionAndMissingFields) {
  // The name does not exist, yet the reply is the version error and not `User does not exist`, so
  // the header is parsed before the account is looked up.
  for (const char* version : {"2.0", "200a", "1e3", "abc"}) {
    HttpResponse response = loginRequest(server(), version, "", "Nobodyhere", "pw");
    expectInternalError(server(), response, "/api/login versionCheck",
                        "UNKNOWN-API-LOGIN-VERSIONCHECK");
  }
  // passwordchange is read first, in every mode.
  HttpResponse response =
      server().post("/api/login", stringBody({{"username", "Modes"}, {"password", "hashpw"}}),
                    {{"X-Quillmere-Version", "200"}});
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, errorBody("Missing or invalid field: passwordchange"));
  // Sent without a version header and with an empty passwordchange. An empty text counts as
  // present, so the field reported is the password, which is really absent.
  response = server().post("/api/login", stringBody({{"passwordchange", ""}, {"username", "x"}}));
  EXPECT_EQ(response.body, errorBody("Missing or invalid field: password"));
}

TEST_F(SignUpLogin, AccountWithoutLegacyPasswordNeverLogsInTheLegacyWay) {
  signUp(server(), "Nolegacy", "pw");
  HttpResponse response = loginRequest(server(), "200", "", "Nolegacy", "pw");
  EXPECT_EQ(response.body,
            "{\"key\":" + jsonString(keyOf(response)) + ",\"legacyPasswordNeeded\":false}");
  // The stored legacy text is `nil`, which is not a hash, so the answer is 422 whatever the
  // password, not 401. Trying `nil` itself shows that the stored text is never compared directly
  // with what the client typed.
  for (const char* password : {"pw", "nil", ""}) {
    response = loginRequest(server(), std::nullopt, "", "Nolegacy", password);
    EXPECT_EQ(response.status, 422) << password;
    EXPECT_EQ(response.body, errorBody("Invalid hash format"));
  }
}

TEST_F(SignUpLogin, PasswordChangeAtLogin) {
  // `lp` is not a hash text, so a placeholder is stored for it. What matters later is only that
  // this stored text is still the same after the password change.
  std::string signUpKey = keyOf(signUpRequest(server(), "Changer", "oldpw", "200", "lp"));
  std::optional<std::string> legacyBefore = storedLegacyPassword(server(), "Changer");
  std::optional<std::string> hashBefore = storedPassword(server(), "Changer");

  // A wrong password changes nothing.
  HttpResponse response = loginRequest(server(), "200", "newpw", "Changer", "wrong");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, errorBody("Incorrect password"));
  EXPECT_EQ(storedPassword(server(), "Changer"), hashBefore);

  // Checks the old password and stores the new one in a single request, which also opens a
  // session.
  std::string changeKey = keyOf(loginRequest(server(), "200", "newpw", "Changer", "oldpw"));
  std::optional<std::string> hashAfter = storedPassword(server(), "Changer");
  ASSERT_TRUE(hashAfter.has_value());
  EXPECT_TRUE(verifies(*hashAfter, "newpw"));
  // The change replaces the password hash alone; the legacy password on record stays as it was.
  EXPECT_EQ(storedLegacyPassword(server(), "Changer"), legacyBefore);

  response = loginRequest(server(), "200", "", "Changer", "oldpw");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, errorBody("Incorrect password"));
  std::string newKey = keyOf(loginRequest(server(), "200", "", "Changer", "newpw"));
  // A password change ends no session: the key from sign-up, issued under the old password, still
  // works next to the two newer ones.
  for (const std::string& key : {signUpKey, changeKey, newKey}) {
    EXPECT_TRUE(tokenWorks(server(), key));
  }
}

TEST_F(SignUpLogin, EachLoginOpensItsOwnSession) {
  std::string signUpKey = signUp(server(), "Twologins", "pw");
  std::string first = logIn(server(), "Twologins", "pw", "Phone/1");
  std::string second = logIn(server(), "Twologins", "pw", "Laptop/2");
  EXPECT_NE(first, second);
  EXPECT_NE(first, signUpKey);
  for (const std::string& key : {signUpKey, first, second}) EXPECT_TRUE(tokenWorks(server(), key));
  ScratchDatabase db(server());
  // Three sessions: one from the sign-up and one from each of the two logins. A login adds a row
  // and does not replace an earlier one.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = ?", {db.userId("Twologins")}), 3);
  EXPECT_EQ(storedText(server(), "SELECT device FROM sessions WHERE session = ?",
                       credentials::tokenDigest(second)),
            "Laptop/2");
}

TEST_F(SignUpLogin, StoredHashInAnotherFormIsInvalidFormat) {
  signUp(server(), "Otherform", "pw");
  ScratchDatabase db(server());
  // Written straight into the table, since sign-up would not produce such texts. A stored text the
  // server cannot read gives 422, which keeps it distinct from a wrong password's 401. The first
  // one is scrypt too, but with a cost other than the 32768 the server writes.
  for (const char* stored : {"scrypt:16384:8:1$salt$00", "pbkdf2:sha256$salt$00", "nil", ""}) {
    db.exec("UPDATE users SET password = ? WHERE username = 'Otherform'", {std::string(stored)});
    HttpResponse response = loginRequest(server(), "200", "", "Otherform", "pw");
    EXPECT_EQ(response.status, 422) << stored;
    EXPECT_EQ(response.body, errorBody("Invalid hash format"));
  }
}

// ---------------------------------------------------------------------------------------
// A broken database: each failing step answers its own code after its own log line.

const std::string kRefused = "refused by the test trigger";

TEST(SignUpDatabaseFailures, EachStepAnswersItsCode) {
  // A server of its own, because the broken tables would disturb tests sharing one. It is declared
  // before the database helper so that it is destroyed after it.
  TestServer server;
  ScratchDatabase db(server);

  // The name lookup is the first step to touch the table in both sign-up and login, so that is
  // where each of them fails.
  db.hideTable("users");
  expectInternalError(server, signUpRequest(server, "Nousers", "pw"),
                      "/api/signup checkUsernameTaken()", "UNKNOWN-API-SIGNUP-USERTAKEN");
  expectInternalError(server, loginRequest(server, "200", "", "Nousers", "pw"),
                      "/api/login checkUsernameTaken()", "UNKNOWN-API-LOGIN-USERTAKEN");
  db.restoreTable("users");

  // The trigger fires on inserts alone, so the name lookup still works and the failure moves on to
  // the next step, the user insert.
  db.refuseWrites("refuse_insert", "BEFORE INSERT", "users", kRefused);
  expectInternalError(server, signUpRequest(server, "Noinsert", "pw"), "/api/signup Exec()",
                      "UNKNOWN-API-SIGNUP-DBINSERT");
  EXPECT_NE(server.log().find("/api/signup Exec() at"), std::string::npos);
  EXPECT_NE(server.log().find(kRefused), std::string::npos) << "the error text is logged";
  // Zero across the whole log of this server: neither sign-up so far stored an account, so the
  // success line must not have been written.
  EXPECT_EQ(logCount(server, "[INFO] Added new user at"), 0u);
  db.dropTrigger("refuse_insert", "users");

  // The account is stored, but under a name the id lookup cannot find.
  db.createTrigger("rename_new", "AFTER INSERT", "users",
                   forEngine("UPDATE users SET username = username || 'x' WHERE id = NEW.id",
                             // The name as looked up lives in a column of its own.
                             "UPDATE users SET username = username || 'x', "
                             "lowerusername = lowerusername || 'x' WHERE id = NEW.id"));
  // The name is free and the insert succeeds, but the trigger turns `Vanishing` into `Vanishingx`.
  // The lookup of the new account's id then finds no row, which is different from a failing query.
  HttpResponse response = signUpRequest(server, "Vanishing", "pw");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body,
            errorBody(std::string("Something went wrong on our end. Please report this bug at ") +
                      QUILLMERE_BUG_REPORT_URL +
                      " and refer to the documentation for more info. Your error code is: "
                      "UNKNOWN-API-SIGNUP-POSTTAKEN"));
  // One copy of the log serves all the searches below, so their positions can be compared.
  std::string log = server.log();
  size_t added = log.find("[INFO] Added new user at ");
  size_t critical = log.find(
      "[CRITICAL] Something is very wrong! A user was created but could not be found in the "
      "database at ");
  size_t notice =
      log.find(std::string("[INFO] This should not be possible. Please report this "
                           "bug at ") +
               QUILLMERE_BUG_REPORT_URL + " with the error code: UNKNOWN-API-SIGNUP-POSTTAKEN\n");
  // The order checks rely on these assertions: npos is the largest value of its type, so a missing
  // line would otherwise count as coming last and could pass.
  ASSERT_NE(added, std::string::npos) << log;
  ASSERT_NE(critical, std::string::npos) << log;
  ASSERT_NE(notice, std::string::npos) << log;
  EXPECT_LT(added, critical);
  EXPECT_LT(critical, notice);
  // The search starts at `added` because the hidden table at the top of this test has already
  // logged this very line. From there on it must be absent: an empty lookup is not reported as a
  // failed query.
  EXPECT_EQ(log.find("Unknown in /api/signup checkUsernameTaken() at", added), std::string::npos);
  db.dropTrigger("rename_new", "users");

  // Without a sessions table the account is stored but gets no session; it can log in later
  // and its name stays taken.
  db.hideTable("sessions");
  expectInternalError(server, signUpRequest(server, "Nosession", "pw"),
                      "/api/signup session Exec()", "UNKNOWN-API-SIGNUP-SESSIONINSERT");
  db.restoreTable("sessions");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE username = 'Nosession'"), 1);
  // No account on this server has a session yet, since each sign-up so far failed before storing
  // one. That is why the count needs no filter.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions"), 0);
  // Another letter case of the stored name, so the 409 shows that the account without a session
  // takes part in the usual name check.
  EXPECT_EQ(signUpRequest(server, "NOSESSION", "pw").status, 409);
  logIn(server, "Nosession", "pw");
}

// Another process puts a view in a table's place and the table back, while the server
// serves a sign-up in between: the server's connections must take the table back as well,
// not keep the view they met in between.
void swapForViewAndBack(const TestServer& server, ScratchDatabase& db, const std::string& table,
                        const std::string& username, const std::string& context,
                        const std::string& code) {
  // Reads through the view still work, so the name check passes and the first write to the table
  // is what fails. The caller names that step in `context` and `code`.
  db.replaceWithView(table, "SELECT * FROM " + table + "_hidden");
  expectInternalError(server, signUpRequest(server, username, "pw"), context, code);
  db.restoreFromView(table);
}

// Each test begins with `users` swapped for a view and back while a sign-up ran in between.
class SchemaChangedByAnotherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signing up before the swap makes the server use the real table first, so it then meets the
    // view on a table it already knows.
    keyOf(signUpRequest(server_, "Before", "pw"));
    swapForViewAndBack(server_, db_, "users", "During", "/api/signup Exec()",
                       "UNKNOWN-API-SIGNUP-DBINSERT");
  }
  // One CPU: one I/O thread, so the requests take the same pooled connections each time and
  // the later writes meet the connection that met the view.
  std::unique_ptr<TestServer> started_ = serverOnCpus(1);
  // The order of these members matters: the server has to be started before this reference is
  // bound, and the reference bound before the database connects through it. They are destroyed in
  // reverse, the connection first.
  TestServer& server_ = *started_;
  ScratchDatabase db_{server_};
};

TEST_F(SchemaChangedByAnotherProcess, UsersSwappedForAViewAndBack) {
  // Several, so that every connection the writes may take has met the view.
  for (const char* name : {"After1", "After2", "After3"}) {
    HttpResponse response = signUpRequest(server_, name, "pw");
    EXPECT_EQ(response.status, 200) << name << ": " << response.body;
    EXPECT_FALSE(keyOf(response).empty());
  }
  EXPECT_EQ(server_.log().find("because it is a view", server_.log().find("After1")),
            std::string::npos);
  logIn(server_, "After1", "pw");
  // `Before` from the fixture plus the three accounts above. `During` is not among them, because
  // its insert met the view and was refused.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM users"), 4);
}

// The sign-up that meets a view of sessions fails at its session insert, the step that meets
// it, not at the user insert that the users swap before it left behind.
TEST_F(SchemaChangedByAnotherProcess, SessionsSwappedForAViewAfterUsers) {
  // The fixture has already swapped `users` and put it back. Here the user insert has to succeed
  // on the restored table so that the request gets as far as the session insert.
  swapForViewAndBack(server_, db_, "sessions", "Nosession", "/api/signup session Exec()",
                     "UNKNOWN-API-SIGNUP-SESSIONINSERT");
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM users WHERE username = 'Nosession'"), 1);
  // The single line comes from `During` in the fixture's set-up. A second one would mean that this
  // sign-up failed at the user insert instead.
  EXPECT_EQ(logCount(server_, "Unknown in /api/signup Exec() at"), 1u) << server_.log();
  keyOf(signUpRequest(server_, "After", "pw"));
  logIn(server_, "Nosession", "pw");
}

TEST(LoginDatabaseFailures, EachStepAnswersItsCode) {
  TestServer server;
  ScratchDatabase db(server);
  keyOf(signUpRequest(server, "Broken", "pw", "200", "legacy"));

  // Renaming one column leaves the table in place, so the name check still passes and the query
  // that reads the password is the first to fail.
  db.script("ALTER TABLE users RENAME COLUMN password TO password_hidden");
  expectInternalError(server, loginRequest(server, "200", "", "Broken", "pw"),
                      "/api/login getUser()", "UNKNOWN-API-LOGIN-GETUSER");
  db.script("ALTER TABLE users RENAME COLUMN password_hidden TO password");

  db.script(
      "ALTER TABLE users RENAME COLUMN versionTwoLegacyPassword TO versionTwoLegacyPassword_h");
  // Without a version header the legacy password is the one to check, so its query fails before
  // any session is stored.
  expectInternalError(server, loginRequest(server, std::nullopt, "", "Broken", "legacy"),
                      "/api/login legacyPassword query", "UNKNOWN-API-LOGIN-LEGACYQUERY");
  // Version 2 reads the legacy password only for its reply, after the session is stored:
  // that session stays, its token unsent.
  int64_t sessionsBefore = db.integer("SELECT COUNT(*) FROM sessions");
  // The request above has logged the same line once already, so the test looks for one more than
  // before and not for its mere presence.
  size_t failuresBefore = logCount(server, "Unknown in /api/login legacyPassword query at");
  expectInternalError(server, loginRequest(server, "200", "", "Broken", "pw"),
                      "/api/login legacyPassword query", "UNKNOWN-API-LOGIN-LEGACYQUERY");
  EXPECT_EQ(logCount(server, "Unknown in /api/login legacyPassword query at"), failuresBefore + 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions"), sessionsBefore + 1);
  db.script(
      "ALTER TABLE users RENAME COLUMN versionTwoLegacyPassword_h TO versionTwoLegacyPassword");

  // The password is right, so the login gets as far as storing the new one, and that update is
  // refused. The account keeps `pw`, which the logins below depend on.
  db.refuseWrites("refuse_update", "BEFORE UPDATE", "users", kRefused);
  expectInternalError(server, loginRequest(server, "200", "newpw", "Broken", "pw"),
                      "/api/login Exec()", "UNKNOWN-API-LOGIN-DBUPDATE");
  EXPECT_NE(server.log().find(kRefused), std::string::npos);
  db.dropTrigger("refuse_update", "users");

  db.hideTable("sessions");
  expectInternalError(server, loginRequest(server, "200", "", "Broken", "pw"),
                      "/api/login session Exec()", "UNKNOWN-API-LOGIN-SESSIONINSERT");
  db.restoreTable("sessions");
  // A plain login works again once everything is restored, so none of the failures above left the
  // account or the server's connections unusable.
  logIn(server, "Broken", "pw");
}

}  // namespace
}  // namespace qm::test
