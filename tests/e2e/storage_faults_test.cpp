// Database faults under the running server: listings of a table changed by another process.
// One fault gives one error code whatever the server ran before.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

// The 500 reply for `code`, and its log line naming `context`.
void expectInternalError(const TestServer& server, const HttpResponse& response,
                         const std::string& code, const std::string& context) {
  EXPECT_EQ(response.status, 500) << code << ": " << response.body;
  EXPECT_EQ(response.body, internalErrorBody(code));
  EXPECT_NE(server.log().find("[ERROR] Unknown in " + context + " at "), std::string::npos)
      << "no line for " << context << " in:\n"
      << server.log();
}

// ---------------------------------------------------------------------------------------
// A listing whose table another process changed fails before its first row. Whether the
// connection had prepared the statement before (it then fails at its first step) or prepares
// it now (it fails to prepare), the reply is the query's failure.

struct Listing {
  const char* route;
  const char* code;
  const char* context;
};

class ChangedTableTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChangedTableTest, ListingFailsAsItsQuery) {
  const bool runBefore = GetParam();
  TestServer server;
  NoteClient client(server, "lister");
  ASSERT_EQ(client.newNote("note").status, 200);  // no listing yet
  const std::string listUsersBody = "{\"masterkey\":\"test-secret-key\"}";
  auto call = [&](const Listing& listing) {
    return std::string(listing.route) == "/api/listusers"
               ? server.post(listing.route, listUsersBody)
               : client.call(listing.route);
  };
  const Listing listings[] = {
      {"/api/listnotes", "UNKNOWN-API-LISTNOTES-DBQUERY", "/api/listnotes query"},
      {"/api/exportnotes", "UNKNOWN-API-EXPORTNOTES-DBQUERY", "/api/exportnotes query"},
      {"/api/sessions/list", "UNKNOWN-API-SESSIONS-LIST-DBQUERY", "/api/sessions/list query"},
      {"/api/listusers", "UNKNOWN-API-LISTUSERS-DBQUERY", "/api/listusers query"},
  };
  if (runBefore) {
    // Several times, so that every connection the requests may take has the statements.
    for (int round = 0; round < 3; ++round) {
      for (const Listing& listing : listings) ASSERT_EQ(call(listing).status, 200);
    }
  }
  DatabaseFile db(server);
  db.exec(
      "ALTER TABLE notes RENAME COLUMN title TO heading;"
      "ALTER TABLE sessions RENAME COLUMN device TO agent;"
      "ALTER TABLE users RENAME COLUMN created TO made;");
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.route);
    expectInternalError(server, call(listing), listing.code, listing.context);
  }
  EXPECT_EQ(server.log().find("row iteration"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(StatementCachedOrNot, ChangedTableTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Uncached"; });

}  // namespace
}  // namespace qm::test
