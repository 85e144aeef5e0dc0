// Database faults under the running server: write batches that fail part-way (a file that can
// grow no further, a commit that cannot be written) and listings of a table changed by another
// process. Every reply must tell the truth about what is in the file, and one fault gives one
// error code whatever the server ran before.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics_support.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The 500 reply for `code`, and its log line naming `context`.
void expectInternalError(const TestServer& server, const HttpResponse& response,
                         const std::string& code, const std::string& context) {
  EXPECT_EQ(response.status, 500) << code << ": " << response.body;
  EXPECT_EQ(response.body, internalErrorBody(code));
  EXPECT_NE(server.log().find("[ERROR] Unknown in " + context + " at "), std::string::npos)
      << "no line for " << context << " in:\n"
      << server.log();
}

// Runs `requests` so that the server's writer takes all their writes as one batch: another
// connection holds the write lock while a first write, alone in the writer's batch, waits for
// it; the requests' writes (one each) queue behind that batch meanwhile, and the lock is let go
// once they all wait. Each wait ends well within the 5 s the first write may wait for the lock.
std::vector<HttpResponse> inOneBatch(const MeteredServer& metered,
                                     const std::function<HttpResponse()>& first,
                                     const std::vector<std::function<HttpResponse()>>& requests) {
  const std::vector<std::string> writer = {"quillmere_sqlite_batch_writes",
                                           "quillmere_storage_writes_queued"};
  const auto batchAndQueue = [&](double batch, double queued) {
    return waitForMetrics(
        metered, writer,
        [=](const std::vector<double>& v) { return v[0] == batch && v[1] == queued; }, 4s);
  };
  DatabaseFile lock(metered.server);
  lock.exec("BEGIN IMMEDIATE");
  HttpResponse firstReply;
  std::thread waiting([&] { firstReply = first(); });
  const bool firstWaits = batchAndQueue(1, 0);
  std::vector<HttpResponse> replies(requests.size());
  std::vector<std::thread> threads;
  if (firstWaits) {
    for (size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] { replies[i] = requests[i](); });
    }
  }
  const bool allQueued = firstWaits && batchAndQueue(1, static_cast<double>(requests.size()));
  lock.exec("COMMIT");
  waiting.join();
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(firstWaits) << "the first write never waited alone in a batch";
  EXPECT_TRUE(allQueued) << "the writes did not all queue behind the first";
  EXPECT_EQ(firstReply.status, 200) << firstReply.body;
  return replies;
}

// Writes past 512 KiB of any file fail: enough for the accounts and notes of a test, not for
// a note of megabytes.
constexpr unsigned long long kFileSizeLimit = 512 * 1024;

class WriteBatchFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SQLITE_ONLY("the batches of SQLite's writer thread, and its file growing no further");
  }
  static TestServer::Options options() {
    TestServer::Options options;
    options.maxStorage = 100;
    options.fileSizeLimit = kFileSizeLimit;
    return options;
  }
  MeteredServer metered_{options()};
  TestServer& server_ = metered_.server;
};

// A write whose statement meets the full file ends the whole transaction of its batch. The
// writes before it were rolled back with it; they run again, and each reply says what
// happened to its own write.
TEST_F(WriteBatchFaultTest, WriteThatFillsTheFileEndsOnlyItsOwnRequest) {
  NoteClient full(server_, "full");
  NoteClient writer(server_, "writer");
  NoteClient importer(server_, "importer");
  ASSERT_EQ(full.importNotes(R"([{"created":"1","edited":"1","title":"t","content":")" +
                             std::string(100, 'c') + R"("}])")
                .status,
            200);
  const int64_t kept = writer.create("kept");
  // More than the page cache holds: the import writes into the file before its commit.
  const std::string huge(3 * 1024 * 1024, 'h');
  const std::string hugeImport =
      R"([{"created":"1","edited":"1","title":"huge","content":")" + huge + R"("}])";

  std::vector<HttpResponse> replies =
      inOneBatch(metered_, [&] { return writer.editNote(std::to_string(kept), "kept", "edited"); },
                 {[&] { return full.newNote("refused"); }, [&] { return writer.newNote("added"); },
                  [&] { return importer.importNotes(hugeImport); }});

  EXPECT_EQ(replies[0].status, 403) << replies[0].body;
  EXPECT_EQ(replies[0].body, errorBody("Storage limit reached"));
  EXPECT_EQ(replies[1].status, 200) << replies[1].body;
  expectInternalError(server_, replies[2], "UNKNOWN-API-IMPORTNOTES-DBINSERT",
                      "/api/importnotes Exec()");
  DatabaseFile db(server_);
  EXPECT_EQ(db.noteCount(full.username()), 1);
  EXPECT_EQ(db.noteCount(writer.username()), 2);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM notes WHERE title = 'added'"), "1");
  EXPECT_EQ(db.noteCount(importer.username()), 0);
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

// A refusal decided in a batch whose commit then fails: the commit's failure is what the
// request met (it may even have counted notes of that batch that never reached the file);
// no insert was tried, so the insert's code would be false.
TEST_F(WriteBatchFaultTest, RefusalInABatchThatFailsToCommitAnswersTheCommitsFailure) {
  NoteClient full(server_, "full");
  NoteClient writer(server_, "writer");
  ASSERT_EQ(full.importNotes(R"([{"created":"1","edited":"1","title":"t","content":")" +
                             std::string(100, 'c') + R"("}])")
                .status,
            200);
  const int64_t kept = writer.create("kept");
  const int64_t grown = writer.create("grown");
  // Fits the page cache, so nothing is written before the commit, which then fails.
  const std::string large(1024 * 1024, 'l');

  std::vector<HttpResponse> replies =
      inOneBatch(metered_, [&] { return writer.editNote(std::to_string(kept), "kept", "edited"); },
                 {[&] { return full.newNote("refused"); },
                  [&] { return writer.editNote(std::to_string(grown), "grown", large); }});

  expectInternalError(server_, replies[0], "UNKNOWN-API-NEWNOTE-DBCOMMIT", "/api/newnote Commit()");
  expectInternalError(server_, replies[1], "UNKNOWN-API-EDITNOTE-DBUPDATE", "/api/editnote Exec()");
  EXPECT_EQ(server_.log().find("/api/newnote Exec()"), std::string::npos) << server_.log();
  DatabaseFile db(server_);
  EXPECT_EQ(db.noteCount(full.username()), 1);
  EXPECT_EQ(db.value("SELECT content FROM notes WHERE title = 'grown'"), "");
  EXPECT_EQ(db.value("SELECT content FROM notes WHERE title = 'kept'"), "edited");
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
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
