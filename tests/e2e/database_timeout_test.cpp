// A request whose database work waits behind another program's lock answers its internal
// error within the bound (on PostgreSQL DATABASE_TIMEOUT, here 1 s; on SQLite the busy
// timeout of 5 s), and the server serves again as soon as the lock is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DatabaseTimeout, ALockHeldPastTheBoundAnswers500InTimeAndServingResumes) {
  TestServer::Options options;
  options.env["CONFIG.DATABASE_TIMEOUT"] = "1";
  TestServer server(options);
  const double bound = onPostgres() ? 1.0 : 5.0;
  const std::string token = signUp(server, "waiter");
  const std::string note = "{\"secretKey\":" + jsonString(token) + ",\"noteName\":\"n\"}";
  const std::string list = "{\"secretKey\":" + jsonString(token) + "}";
  ASSERT_EQ(server.post("/api/newnote", note).status, 200);
  {
    DatabaseFile locker(server);
    locker.exec(forEngine("BEGIN IMMEDIATE", "BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const HttpResponse refused = server.post("/api/newnote", note);
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_GE(secondsSince(start), bound - 0.1);
      EXPECT_LT(secondsSince(start), bound + 1.0);
    }
    if (onPostgres()) {
      // Reads of the locked table wait too, and are bounded the same.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(server.post("/api/listnotes", list).status, 500);
      EXPECT_LT(secondsSince(start), bound + 1.0);
      // An import's bound grows by a second per MiB it stores, and still ends.
      constexpr size_t kImported = 3;
      std::string notes = "[";
      for (size_t i = 0; i < kImported * 16; ++i) {
        if (i > 0) notes += ",";
        notes += "{\"created\":\"1\",\"edited\":\"1\",\"title\":\"t\",\"content\":\"" +
                 std::string(64 * 1024, 'x') + "\"}";
      }
      const std::string import =
          "{\"secretKey\":" + jsonString(token) + ",\"notes\":" + jsonString(notes + "]") + "}";
      const auto importStart = std::chrono::steady_clock::now();
      EXPECT_EQ(server.post("/api/importnotes", import).status, 500);
      EXPECT_GE(secondsSince(importStart), bound + kImported - 0.1);
      EXPECT_LT(secondsSince(importStart), bound + kImported + 1.0);
    }
    locker.exec("ROLLBACK");
  }
  // Every connection serves again: more requests than the server has connections.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(server.post("/api/newnote", note).status, 200);
  }
  const HttpResponse listed = server.post("/api/listnotes", list);
  EXPECT_EQ(listed.status, 200);
  DatabaseFile reader(server);
  EXPECT_EQ(reader.value("SELECT COUNT(*) FROM notes"), "7");
}

}  // namespace
}  // namespace qm::test
