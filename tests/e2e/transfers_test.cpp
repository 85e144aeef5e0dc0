// Long and large transfers end to end: a client that sends all of a refused upload before
// reading still reads the refusal, an upload and an export that move slowly complete, and
// large imports sent at once all wait their turn and are stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "note_helpers.h"
#include "raw_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string postHead(const std::string& path, size_t contentLength) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\n\r\n";
}

// The JSON text of `count` notes whose contents are `contentBytes` long.
std::string notesText(size_t count, size_t contentBytes) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "{\"created\":\"1700000000\",\"edited\":\"" + std::to_string(1700000000 + i) +
            "\",\"title\":\"note " + std::to_string(i) + "\",\"content\":\"" +
            std::string(contentBytes, static_cast<char>('a' + i % 26)) + "\"}";
  }
  return text + "]";
}

std::string importBody(const std::string& token, size_t count, size_t contentBytes) {
  return "{\"secretKey\":" + jsonString(token) +
         ",\"notes\":" + jsonString(notesText(count, contentBytes)) + "}";
}

long long noteCount(const TestServer& server, const std::string& token) {
  HttpResponse info = server.post("/api/userinfo", "{\"secretKey\":" + jsonString(token) + "}");
  EXPECT_EQ(info.status, 200) << info.body;
  return parseJson(info.body).as_object().at("notecount").to_number<long long>();
}

TEST(Transfers, AClientThatSendsAllOfARefusedUploadBeforeReadingReadsTheRefusal) {
  constexpr size_t kUpload = 100u << 20;
  TestServer server;
  struct Case {
    std::string name;
    std::string head;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a body of 100 MiB", postHead("/api/importnotes", kUpload), 413,
       "{\"error\":\"Request body too large\"}"},
      {"a head over the limit, and 100 MiB more of it",
       "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Fill: ", 431,
       "431 Request Header Fields Too Large"},
  };
  const std::string megabyte(1 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient connection(server.port());
    ASSERT_TRUE(connection.connected());
    bool sent = connection.send(c.head);
    for (size_t i = 0; sent && i < kUpload / megabyte.size(); ++i) sent = connection.send(megabyte);
    EXPECT_TRUE(sent) << "the server stopped reading the upload";
    bool closed = false;
    const HttpResponse response = parseResponse(connection.receive(10s, &closed));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(server.get("/api/version").status, 200);
}

TEST(Transfers, AnUploadAndAnExportThatMoveSlowlyComplete) {
  TestServer server;
  const std::string token = signUp(server, "slow");

  // About 1 MiB sent 64 KiB every 150 ms.
  const std::string upload = importBody(token, 64, 16 * 1024);
  RawClient uploader(server.port());
  ASSERT_TRUE(
      uploader.send(postHead("/api/importnotes", upload.size()) + upload, 64 * 1024, 150ms));
  bool closed = false;
  const HttpResponse imported = parseResponse(uploader.receive(10s, &closed));
  EXPECT_EQ(imported.status, 200) << imported.body;

  // Another 6 MiB of notes, then the whole export read 128 KiB every 50 ms through a small
  // receiving buffer, so the server's writes wait for the reader.
  ASSERT_EQ(server.post("/api/importnotes", importBody(token, 96, 64 * 1024)).status, 200);
  const std::string exportBody = "{\"secretKey\":" + jsonString(token) + "}";
  RawClient reader(server.port(), /*receiveBuffer=*/64 * 1024);
  ASSERT_TRUE(reader.send(postHead("/api/exportnotes", exportBody.size()) + exportBody));
  const auto began = Clock::now();
  const HttpResponse exported = parseResponse(reader.receive(30s, &closed, 128 * 1024, 50ms));
  EXPECT_GT(Clock::now() - began, 1s) << "the export was not read slowly";
  ASSERT_EQ(exported.status, 200);
  EXPECT_TRUE(exported.complete) << exported.body.size() << " bytes";
  EXPECT_EQ(parseJson(exported.body).as_array().size(), 160u);
}

// An export that its client reads slowly must not keep its read of the database open: no
// checkpoint could pass it, and the write-ahead log would grow for as long as the client takes.
// While 50 MB are read at 64 KiB/s, 10,000 notes are created; the log stays small, and the
// slow export, read to its end once the notes are made, is the fast one byte for byte. (At
// that pace the whole export would take 13 minutes: the pace holds for as long as the notes
// take, which is what can hold the log back.)
// On PostgreSQL the same slow export must give the same bytes (its rows not sent in time go to
// the file there too, and its connection back to the pool).
TEST(Transfers, AnExportReadSlowlyHoldsNoReadWhileNotesAreCreated) {
  // On two CPUs, as the log's test under reads: on many, the writers alone make the log climb
  // to about 4,000 frames between its restarts, export or none.
  std::unique_ptr<TestServer> twoCpus = serverOnCpus(2);
  TestServer& server = *twoCpus;
  const std::string token = signUp(server, "exporter");
  ASSERT_EQ(server.post("/api/importnotes", importBody(token, 800, 64 * 1024)).status, 200);
  const std::string exportBody = "{\"secretKey\":" + jsonString(token) + "}";
  const HttpResponse fast = server.post("/api/exportnotes", exportBody);
  ASSERT_EQ(fast.status, 200);
  ASSERT_TRUE(fast.complete);
  ASSERT_GT(fast.body.size(), 50u * 1000 * 1000);

  // 10,000 notes by 8 writers at once; answers the most frames the log held meanwhile.
  constexpr int kWriters = 8;
  constexpr int kNotesEach = 1250;
  const auto createNotes = [&](const std::string& account) {
    const std::string create = "{\"secretKey\":" + jsonString(account) + ",\"noteName\":\"n\"}";
    std::atomic<int> failedWrites{0};
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&] {
        for (int note = 0; note < kNotesEach; ++note) {
          if (server.post("/api/newnote", create).status != 200) ++failedWrites;
        }
        --writersLeft;
      });
    }
    int64_t most = 0;
    while (writersLeft.load() > 0) {
      most = std::max(most, framesInLog(server));
      std::this_thread::sleep_for(2ms);  // a sample of the log's size, not a wait for a state
    }
    for (std::thread& thread : writers) thread.join();
    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(noteCount(server, account), kWriters * kNotesEach);
    return most;
  };
  // How far the same writes take the log with no export open: what each note's commit
  // writes (its indexes included) sets that, and the export must add nothing to it.
  const int64_t withoutExport = createNotes(signUp(server, "baseline"));

  RawClient reader(server.port(), /*receiveBuffer=*/64 * 1024);
  ASSERT_TRUE(reader.send(postHead("/api/exportnotes", exportBody.size()) + exportBody));
  std::atomic<bool> slow{true};
  std::promise<void> started;
  std::future<void> reading = started.get_future();
  std::string raw;
  bool closed = false;
  std::thread receiving([&] { raw = reader.receivePaced(300s, &closed, slow, &started); });
  reading.wait();
  const int64_t withExport = createNotes(signUp(server, "writer"));
  slow.store(false);
  receiving.join();

  if (!onPostgres()) {
    // A read held open keeps every checkpoint from restarting the log, which then grows with
    // every note (past 18,000 frames here): twice the log of the same writes alone is far
    // below that.
    std::cout << "frames in the log: " << withoutExport << " without the export, " << withExport
              << " with it\n";
    EXPECT_LT(withExport, std::max<int64_t>(4000, 2 * withoutExport))
        << "frames in the write-ahead log; " << withoutExport << " without the export";
  }
  const HttpResponse slowly = parseResponse(raw);
  EXPECT_EQ(slowly.status, 200);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(slowly.complete) << slowly.body.size() << " bytes";
  EXPECT_TRUE(slowly.body == fast.body) << "the slow export differs from the fast one";
}

// Exports whose clients stop reading give their connections to PostgreSQL back to the pool (the
// server keeps 4 here): more of them than the pool holds all begin, and other requests are
// still answered.
TEST(Transfers, StalledExportsOnPostgresGiveTheirConnectionsBack) {
  QM_POSTGRES_ONLY("the server's pool of connections to PostgreSQL");
  TestServer server;
  const std::string token = signUp(server, "stalled");
  // 16 MiB: more than the sockets between the server and a stalled client hold.
  ASSERT_EQ(server.post("/api/importnotes", importBody(token, 256, 64 * 1024)).status, 200);
  const std::string exportBody = "{\"secretKey\":" + jsonString(token) + "}";
  constexpr int kExports = 6;
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kExports; ++i) {
    readers.push_back(std::make_unique<RawClient>(server.port(), /*receiveBuffer=*/64 * 1024));
    ASSERT_TRUE(readers.back()->send(postHead("/api/exportnotes", exportBody.size()) + exportBody));
  }
  // Each begins, then its client reads no more.
  for (int i = 0; i < kExports; ++i) {
    EXPECT_FALSE(readers[i]->receiveSome(20s).empty()) << "export " << i << " did not begin";
  }
  const HttpResponse info = server.post("/api/userinfo", exportBody);
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(noteCount(server, token), 256);
}

TEST(Transfers, LargeImportsSentAtOnceAllWaitTheirTurnAndAreStored) {
  // Together more than the 256 MiB that the server lets bodies hold at once: some wait, none
  // is refused.
  constexpr int kImports = 5;
  constexpr size_t kNotes = 950;
  TestServer server;
  const std::string token = signUp(server, "bulk");
  const std::string body = importBody(token, kNotes, 64 * 1024);
  ASSERT_GT(kImports * body.size(), 256u << 20);
  const std::string request = postHead("/api/importnotes", body.size()) + body;

  std::vector<int> statuses(kImports, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kImports; ++i) {
    clients.emplace_back([&, i] {
      RawClient connection(server.port());
      if (!connection.send(request)) return;
      bool closed = false;
      statuses[i] = parseResponse(connection.receive(120s, &closed)).status;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(statuses, std::vector<int>(kImports, 200));
  EXPECT_EQ(noteCount(server, token), static_cast<long long>(kImports * kNotes));
}

}  // namespace
}  // namespace qm::test
