// Reads never lag behind writes that were answered: the server's I/O threads keep their read
// transactions open between requests, and none of them may serve a request from a state of
// the database older than a write that some client already got its reply for, nor miss for
// long what another process wrote to the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

// One keep-alive connection: its requests go one after another on one socket, so they run on
// the I/O thread that accepted it.
class KeepAlive {
 public:
  explicit KeepAlive(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  HttpResponse post(const std::string& target, const std::string& body) {
    const std::string bytes =
        "POST " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<size_t>(n);
    }
    // Reads the head, then as many body bytes as it announces.
    std::string raw;
    size_t headEnd = std::string::npos;
    size_t total = 0;
    while (headEnd == std::string::npos || raw.size() < total) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return {};
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return {};
      raw.append(chunk, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
        total = headEnd + 4 +
                std::stoull(parseResponse(raw.substr(0, headEnd + 4)).header("content-length"));
      }
    }
    return parseResponse(raw);
  }

 private:
  int fd_ = -1;
};

// More connections than the server has I/O threads, so that every thread serves some (the
// front hands connections to its threads in turn).
constexpr int kConnections = 32;
constexpr int kRounds = 12;

std::vector<std::unique_ptr<KeepAlive>> connect(const TestServer& server) {
  std::vector<std::unique_ptr<KeepAlive>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<KeepAlive>(server.port()));
  }
  return connections;
}

std::string body(const std::string& token, const std::string& members = "") {
  return "{\"secretKey\":" + jsonString(token) + (members.empty() ? "" : "," + members) + "}";
}

std::string firstTitle(const HttpResponse& listing) {
  boost::json::value parsed = parseJson(listing.body);
  if (!parsed.is_array() || parsed.as_array().empty()) return "(none): " + listing.body;
  return std::string(parsed.as_array().front().as_object().at("title").as_string());
}

// A version-2 login of `username`; the new session's token.
std::string logIn(const TestServer& server, const std::string& username) {
  HttpResponse response = server.post(
      "/api/login",
      "{\"passwordchange\":\"\",\"username\":" + jsonString(username) + ",\"password\":\"pw\"}",
      {{"X-Quillmere-Version", "200"}});
  EXPECT_EQ(response.status, 200) << response.body;
  boost::json::value reply = parseJson(response.body);
  if (!reply.is_object() || !reply.as_object().contains("key")) return {};
  return std::string(reply.as_object().at("key").as_string());
}

// The id of the session of `token`, from its own session list.
int64_t ownSessionId(KeepAlive& connection, const std::string& token) {
  HttpResponse listed = connection.post("/api/sessions/list", body(token));
  EXPECT_EQ(listed.status, 200) << listed.body;
  boost::json::value parsed = parseJson(listed.body);
  if (!parsed.is_array()) return 0;
  for (const boost::json::value& session : parsed.as_array()) {
    if (session.as_object().at("thisSession").as_bool()) {
      return session.as_object().at("id").as_int64();
    }
  }
  ADD_FAILURE() << "no session is the caller's: " << listed.body;
  return 0;
}

// A write that one connection makes in each round, and what every connection must read
// right after its reply.
struct FreshnessCase {
  const char* name;
  // Called once with the server and the account before the rounds.
  std::function<void(const TestServer&, NoteClient&)> arrange;
  // Reads on `connection` as the round's check will, before the write (so that the thread
  // serving it holds a read transaction that began before the write).
  std::function<void(KeepAlive& connection, int round)> before;
  // The round's write, answered 200 on `writer`.
  std::function<void(KeepAlive& writer, int round)> write;
  // What `connection` must see after the write.
  std::function<void(KeepAlive& connection, int round)> check;
};

class AnsweredWriteTest : public ::testing::TestWithParam<int> {};

TEST_P(AnsweredWriteTest, ShowsInTheNextRequestOnEveryConnection) {
  TestServer server;
  NoteClient client(server, "fresh");
  const std::string& token = client.token();
  const int64_t noteId = client.create("first");
  std::vector<std::string> sessions;  // a session to remove in each round

  const FreshnessCase cases[] = {
      {"an edit reads back", nullptr,
       [&](KeepAlive& connection, int) {
         EXPECT_EQ(
             connection.post("/api/readnote", body(token, "\"noteId\":" + std::to_string(noteId)))
                 .status,
             200);
       },
       [&](KeepAlive& writer, int round) {
         HttpResponse edited = writer.post(
             "/api/editnote", body(token, "\"noteId\":" + std::to_string(noteId) +
                                              ",\"title\":\"first\",\"content\":\"edit " +
                                              std::to_string(round) + "\""));
         ASSERT_EQ(edited.status, 200) << edited.body;
       },
       [&](KeepAlive& connection, int round) {
         HttpResponse read =
             connection.post("/api/readnote", body(token, "\"noteId\":" + std::to_string(noteId)));
         EXPECT_EQ(read.status, 200);
         EXPECT_EQ(read.body, "{\"content\":\"edit " + std::to_string(round) + "\"}");
       }},
      {"a created note is listed", nullptr,
       [&](KeepAlive& connection, int) {
         EXPECT_EQ(connection.post("/api/listnotes", body(token)).status, 200);
       },
       [&](KeepAlive& writer, int round) {
         HttpResponse created = writer.post(
             "/api/newnote", body(token, "\"noteName\":\"note " + std::to_string(round) + "\""));
         ASSERT_EQ(created.status, 200) << created.body;
       },
       [&](KeepAlive& connection, int round) {
         EXPECT_EQ(firstTitle(connection.post("/api/listnotes", body(token))),
                   "note " + std::to_string(round));
       }},
      {"a removed session is refused",
       [&](const TestServer& running, NoteClient& account) {
         for (int round = 0; round < kRounds; ++round) {
           sessions.push_back(logIn(running, account.username()));
         }
       },
       [&](KeepAlive& connection, int round) {
         EXPECT_EQ(connection.post("/api/listnotes", body(sessions[round])).status, 200);
       },
       [&](KeepAlive& writer, int round) {
         const int64_t id = ownSessionId(writer, sessions[round]);
         HttpResponse removed = writer.post("/api/sessions/remove",
                                            body(token, "\"sessionId\":" + std::to_string(id)));
         ASSERT_EQ(removed.status, 200) << removed.body;
       },
       [&](KeepAlive& connection, int round) {
         HttpResponse refused = connection.post("/api/listnotes", body(sessions[round]));
         EXPECT_EQ(refused.status, 401) << refused.body;
       }},
  };
  const FreshnessCase& freshness = cases[GetParam()];
  SCOPED_TRACE(freshness.name);
  if (freshness.arrange) freshness.arrange(server, client);
  std::vector<std::unique_ptr<KeepAlive>> connections = connect(server);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& connection : connections) freshness.before(*connection, round);
    // The writer is one of the readers, so its own thread is checked too.
    freshness.write(*connections[round % kConnections], round);
    for (auto& connection : connections) freshness.check(*connection, round);
    if (HasFailure()) return;
  }
}

std::string writeName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"Edit", "Creation", "SessionRemoval"};
  return kNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(Writes, AnsweredWriteTest, ::testing::Values(0, 1, 2), writeName);

// A change that another process commits to the file (sqlite3 from a shell, say) shows in the
// requests that follow it, however busy the threads were reading just before.
TEST(OtherProcessWrite, ShowsInTheRequestsAfterIt) {
  QM_SQLITE_ONLY("another process writing to database.db");
  TestServer server;
  NoteClient client(server, "outside");
  const int64_t noteId = client.create("note");
  const std::string read = body(client.token(), "\"noteId\":" + std::to_string(noteId));
  std::vector<std::unique_ptr<KeepAlive>> connections = connect(server);
  DatabaseFile file(server);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& connection : connections)
      ASSERT_EQ(connection->post("/api/readnote", read).status, 200);
    file.exec("UPDATE notes SET content = 'outside " + std::to_string(round) +
              "' WHERE id = " + std::to_string(noteId));
    for (auto& connection : connections) {
      EXPECT_EQ(connection->post("/api/readnote", read).body,
                "{\"content\":\"outside " + std::to_string(round) + "\"}");
    }
    if (HasFailure()) return;
  }
  // A session deleted from outside is refused at once.
  file.exec("DELETE FROM sessions");
  for (auto& connection : connections) {
    EXPECT_EQ(connection->post("/api/readnote", read).status, 401);
  }
}

// Readers that never stop would hold checkpoints back if their read transactions always began
// before the last commit: the log would then never start over from its beginning and would
// grow as long as writes go on. Under reads without a pause, the log starts over again and
// again and stays small: reads of a note, each over at once, and searches, each reading for a
// while, one always under way while the next begins.
class LogUnderReads : public ::testing::TestWithParam<bool> {};

TEST_P(LogUnderReads, StartsOverWhileReadsGoOn) {
  QM_SQLITE_ONLY("SQLite's write-ahead log");
  const bool searching = GetParam();
  // A server on two CPUs has two I/O threads, which the readers below keep busy throughout.
  std::unique_ptr<TestServer> started = serverOnCpus(2);
  TestServer& server = *started;
  NoteClient reader(server, "reader");
  const int64_t noteId = reader.create("note");
  std::string notes = "[";
  for (int i = 0; searching && i < 400; ++i) {
    notes += std::string(i > 0 ? "," : "") +
             "{\"created\":\"1\",\"edited\":\"1\",\"title\":\"t\",\"content\":\"" +
             std::string(2000, 'a' + i % 26) + "\"}";
  }
  if (searching) {
    ASSERT_EQ(reader.importNotes(notes + "]").status, 200);
  }
  // A word of two letters is looked for in every note of the account.
  const std::string read = searching ? body(reader.token(), "\"query\":\"zq\"")
                                     : body(reader.token(), "\"noteId\":" + std::to_string(noteId));
  const std::string route = searching ? "/api/searchnotes" : "/api/readnote";
  NoteClient writer(server, "writer");
  const std::string create = body(writer.token(), "\"noteName\":\"n\"");

  std::atomic<bool> writing{true};
  std::atomic<int> failedReads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      KeepAlive connection(server.port());
      while (writing.load()) {
        if (connection.post(route, read).status != 200) ++failedReads;
      }
    });
  }
  constexpr int kWriters = 8;
  constexpr int kNotesEach = 750;
  std::atomic<int> failedWrites{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      KeepAlive connection(server.port());
      for (int note = 0; note < kNotesEach; ++note) {
        if (connection.post("/api/newnote", create).status != 200) ++failedWrites;
      }
    });
  }
  int64_t most = 0;
  int startsOver = 0;
  int64_t previous = 0;
  int64_t written = 0;  // frames seen appended, over all the log's starts
  std::atomic<int> writersLeft{kWriters};
  std::thread joiner([&] {
    for (auto& thread : writers) thread.join();
    writersLeft.store(0);
  });
  while (writersLeft.load() > 0) {
    const int64_t frames = framesInLog(server);
    if (frames >= 0) {
      most = std::max(most, frames);
      if (frames < previous) {
        ++startsOver;
        written += frames;
      } else {
        written += frames - previous;
      }
      previous = frames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  joiner.join();
  writing.store(false);
  for (auto& thread : readers) thread.join();

  EXPECT_EQ(failedReads.load(), 0);
  EXPECT_EQ(failedWrites.load(), 0);
  EXPECT_EQ(writer.list().size(), static_cast<size_t>(kWriters * kNotesEach));
  // Checkpoints begin at 1,000 frames. A log that never starts over holds every frame these
  // writes append; one that starts over again and again holds at most a third of them at a time.
  // How large a part depends on how fast the readers and the writers run, so the bound is on
  // the share, not on a count of frames.
  EXPECT_GE(startsOver, 3) << "most frames " << most << " of " << written;
  EXPECT_LT(most * 3, written) << "the log started over " << startsOver << " times";
}

INSTANTIATE_TEST_SUITE_P(Reads, LogUnderReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Searches" : "NoteReads";
                         });

}  // namespace
}  // namespace qm::test
