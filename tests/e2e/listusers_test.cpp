// /api/listusers through the running server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_support.h"
#include "harness.h"

namespace qm::test {
namespace {

const std::string kSecret = "test-secret-key";  // the harness's default SECRET_KEY

std::string masterBody(const std::string& key) { return "{\"masterkey\":" + jsonString(key) + "}"; }

TEST(ListUsers, EmptyTableGivesEmptyArray) {
  TestServer server;
  HttpResponse response = server.post("/api/listusers", masterBody(kSecret));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, "[]");
}

TEST(ListUsers, ListsEveryAccountNewestFirstWithUserInfoFigures) {
  TestServer server;
  const std::vector<std::string> names = {"first", "Second", "third"};
  std::vector<std::string> tokens;
  for (const std::string& name : names) tokens.push_back(signUp(server, name));
  ScratchDatabase db(server);
  db.addNote(db.userId("first"), "ab", "h\xc3\xa9llo");
  db.addNote(db.userId("first"), "x", "");
  db.addNote(db.userId("third"), "title", "content");

  // The expected list, built from what /api/userinfo says of each account, highest id first.
  std::string expected = "[";
  for (size_t i = names.size(); i-- > 0;) {
    HttpResponse info = server.post("/api/userinfo", tokenBody(tokens[i]));
    ASSERT_EQ(info.status, 200) << info.body;
    boost::json::object figures = parseJson(info.body).as_object();
    expected += "{\"created\":\"" + std::string(figures.at("created").as_string()) +
                "\",\"id\":" + std::to_string(figures.at("id").as_int64()) +
                ",\"notes\":" + std::to_string(figures.at("notecount").as_int64()) +
                ",\"space\":" + std::to_string(figures.at("storageused").as_int64()) +
                ",\"username\":\"" + names[i] + "\"}";
    if (i > 0) expected += ",";
  }
  expected += "]";

  HttpResponse response = server.post("/api/listusers", masterBody(kSecret));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, expected);
  EXPECT_NE(response.body.find("\"notes\":2,\"space\":8"), std::string::npos);
}

TEST(ListUsers, AnythingButTheSecretIsRefused) {
  TestServer server;
  std::string token = signUp(server, "listed");
  const std::vector<std::string> bodies = {
      masterBody("test-secret-kez"),
      masterBody("Test-secret-key"),
      masterBody("TEST-SECRET-KEY"),
      masterBody("test-secret-key "),
      masterBody(" test-secret-key"),
      masterBody("test-secret-ke"),
      masterBody("test-secret-key-and-more"),
      masterBody(""),
      masterBody(token),
      // A session token in secretKey grants nothing here.
      "{\"secretKey\":" + jsonString(token) + ",\"masterkey\":\"wrong\"}",
  };
  for (const std::string& body : bodies) {
    HttpResponse response = server.post("/api/listusers", body);
    EXPECT_EQ(response.status, 401) << body;
    EXPECT_EQ(response.body, R"({"error":"Invalid master key"})") << body;
  }
  HttpResponse missing = server.post("/api/listusers", tokenBody(token));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"Missing or invalid field: masterkey"})");
  EXPECT_EQ(server.post("/api/listusers", "").body, R"({"error":"Invalid JSON"})");
  EXPECT_EQ(server.log().find("listusers"), std::string::npos) << server.log();
}

TEST(ListUsers, ConfiguredSecretIsTheKey) {
  TestServer::Options options;
  options.secret = "another secret";
  TestServer server(options);
  signUp(server, "someone");
  EXPECT_EQ(server.post("/api/listusers", masterBody(kSecret)).status, 401);
  HttpResponse response = server.post("/api/listusers", masterBody("another secret"));
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"username\":\"someone\""), std::string::npos) << response.body;
}

TEST(ListUsers, BrokenDatabaseIsAnInternalErrorWithoutPartialList) {
  TestServer server;
  for (const char* name : {"one", "two", "three"}) signUp(server, name);
  ScratchDatabase db(server);
  std::string middle = std::to_string(db.userId("two"));

  struct Case {
    std::string table;
    std::string view;  // empty: the table is hidden instead
    std::string context;
    std::string code;
    // A running connection notices a changed schema only when it steps a statement; a
    // fresh process sees the missing table already when preparing the listing's query.
    bool restart = false;
  };
  const std::vector<Case> cases = {
      {"users", "", "/api/listusers query", "UNKNOWN-API-LISTUSERS-DBQUERY", true},
      {"notes", "", "/api/listusers getSpace()", "UNKNOWN-API-LISTUSERS-GETSPACE"},
      // The newest account reads fine; the middle one does not.
      {"users",
       "SELECT id, CASE WHEN id = " + middle +
           " THEN NULL ELSE username END AS username, created FROM users_hidden",
       "/api/listusers row scan", "UNKNOWN-API-LISTUSERS-ROWSCAN"},
      {"users",
       "SELECT id, username, CASE WHEN id = " + middle + " THEN " +
           failingExpression("id", "text") + " ELSE created END AS created FROM users_hidden",
       "/api/listusers row iteration", "UNKNOWN-API-LISTUSERS-ROWERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Storage use is kept per account in `spaces`, and summed from `notes` where that table
    // is missing: both must go for the lookup to fail.
    const bool space = c.table == "notes";
    if (space) db.hideTable("spaces");
    if (c.view.empty()) {
      db.hideTable(c.table);
    } else {
      db.replaceWithView(c.table, c.view);
    }
    if (c.restart) server.restart();
    // expectInternalError also checks that the body is the error object alone.
    expectInternalError(server, server.post("/api/listusers", masterBody(kSecret)), c.context,
                        c.code);
    if (c.view.empty()) {
      db.restoreTable(c.table);
    } else {
      db.restoreFromView(c.table);
    }
    if (space) db.restoreTable("spaces");
  }
  boost::json::value whole = parseJson(server.post("/api/listusers", masterBody(kSecret)).body);
  ASSERT_TRUE(whole.is_array());
  EXPECT_EQ(whole.as_array().size(), 3u);
}

}  // namespace
}  // namespace qm::test
