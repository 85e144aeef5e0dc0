// Long and large transfers end to end: a client that sends all of a refused upload before
// reading still reads the refusal, an upload and an export that move slowly complete, and
// large imports sent at once all wait their turn and are stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
