// Hostile clients end to end: many idle connections and a slow one, malformed and oversized
// requests, absurdly nested bodies, a flood of logins and a password guesser. Each gets its refusal
// or a clean close, and ordinary requests keep being answered meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics_support.h"
#include "raw_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kVersionBody[] = "Quillmere Version 2.0 Beta 1";
const char kVersionRequest[] = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";

// GET /api/version on a new connection, given up after `timeout`.
HttpResponse versionWithin(int port, std::chrono::milliseconds timeout) {
  return parseResponse(
      sendRaw(port, "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout));
}

size_t countReplies(const std::string& raw) {
  size_t count = 0;
  for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
    ++count;
  }
  return count;
}

// Lets this process (and so the server it starts) hold `wanted` descriptors; false when the
// hard limit does not allow it.
bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Starts a server whose descriptor soft limit is `soft`; this process keeps its own.
std::unique_ptr<TestServer> startUnderSoftLimit(rlim_t soft) {
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{mine};
  rlimit lowered = mine;
  lowered.rlim_cur = std::min(soft, mine.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &lowered);
  return std::make_unique<TestServer>();
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
long statusKib(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int usableCpusOf(int pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

TEST(HostileClients, IdleConnectionsAndASlowClientDelayNobody) {
  constexpr int kIdle = 1000;
  if (!allowDescriptors(kIdle + 200)) GTEST_SKIP() << "the descriptor limit is below " << kIdle;
  // The server starts under the soft limit that many systems give by default; it must take
  // the room its hard limit allows, or it runs out of descriptors before the thousandth.
  std::unique_ptr<TestServer> started = startUnderSoftLimit(1024);
  TestServer& server = *started;

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }

  // The slow client sends its request head one byte a second; the rest comes at the end.
  const std::string slowHead = "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::atomic<int> slowBytesSent{0};
  std::atomic<bool> ordinaryDone{false};
  std::string slowReply;
  std::thread slow([&] {
    RawClient socket(server.port());
    size_t sent = 0;
    while (!ordinaryDone && sent < slowHead.size()) {
      socket.send(slowHead.substr(sent, 1));
      slowBytesSent = static_cast<int>(++sent);
      for (int i = 0; i < 10 && !ordinaryDone; ++i) std::this_thread::sleep_for(100ms);
    }
    socket.send(slowHead.substr(sent));
    bool closed = false;
    slowReply = socket.receive(10s, &closed);
  });
  while (slowBytesSent < 2) std::this_thread::sleep_for(10ms);

  // Ordinary requests, while all of the above stay open: each must be answered well within
  // a few seconds (a generous bound: this is no timing benchmark).
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    auto began = Clock::now();
    HttpResponse version = versionWithin(server.port(), 5s);
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, kVersionBody);
    HttpResponse refused = parseResponse(sendRaw(
        server.port(),
        "POST /api/listnotes HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 17\r\n"
        "\r\n{\"secretKey\":\"x\"}",
        5s));
    EXPECT_EQ(refused.status, 401);
    slowest = std::max(slowest, Clock::now() - began);
    if (HasFailure()) break;  // one unanswered request is enough; no need to wait out more
  }
  EXPECT_LT(slowBytesSent, static_cast<int>(slowHead.size())) << "the slow client finished early";
  ordinaryDone = true;
  slow.join();
  EXPECT_EQ(parseResponse(slowReply).status, 200) << "the slow client's request: " << slowReply;

  // Every idle connection was held: each now gets its own answer.
  for (auto& socket : idle) ASSERT_TRUE(socket->send(kVersionRequest));
  int answered = 0;
  const auto deadline = Clock::now() + 20s;
  std::vector<std::string> received(idle.size());
  std::vector<bool> done(idle.size(), false);
  while (answered < kIdle && Clock::now() < deadline) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < idle.size(); ++i) {
      if (!done[i]) {
        waiting.push_back({idle[i]->fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if ((waiting[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const size_t i = which[k];
      char chunk[4096];
      ssize_t n = recv(idle[i]->fd(), chunk, sizeof(chunk), 0);
      if (n <= 0) {
        done[i] = true;  // closed without an answer: counted as not answered
        continue;
      }
      received[i].append(chunk, static_cast<size_t>(n));
      if (received[i].find(kVersionBody) != std::string::npos) {
        done[i] = true;
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, kIdle);
  std::printf("%d idle connections held and answered; slowest ordinary round trip %.1f ms\n",
              answered, std::chrono::duration<double, std::milli>(slowest).count());
}

TEST(HostileClients, MalformedAndOversizedRequestsGetARefusalOrACleanClose) {
  TestServer server;
  const std::string token = signUp(server, "hostile");
  const std::string key = "{\"secretKey\":" + jsonString(token);

  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto nestedArrays = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  std::string nestedObjects;
  for (int i = 0; i < 200000; ++i) nestedObjects += "{\"a\":";

  struct Case {
    std::string name;
    std::string bytes;
    int status;        // of the first reply; 0: no reply, only a clean close
    std::string body;  // checked when not empty
    size_t replies = 1;
  };
  const std::string invalidJson = "{\"error\":\"Invalid JSON\"}";
  const std::string tooLarge = "{\"error\":\"Request body too large\"}";
  const std::string badRequest = "400 Bad Request";
  const std::vector<Case> cases = {
      {"chunked body declaring a chunk over the limit",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4400000\r\n", 413,
       tooLarge},
      {"expect-continue with a body over the limit gets no go-ahead",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 70000000\r\n\r\n",
       413, tooLarge},
      {"request line over the head limit",
       "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, ""},
      {"two different Content-Lengths",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       400, badRequest},
      {"negative Content-Length",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n{}", 400, badRequest},
      {"Content-Length beyond 64 bits",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400, badRequest},
      {"truncated body, then the client stops sending",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":", 0, ""},
      {"truncated chunked body, then the client stops sending",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\"", 0,
       ""},
      {"Content-Length shorter than the body: the rest is refused as the next request",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n{}", 400, invalidJson, 2},
      {"chunk size that is not hex",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}", 400,
       badRequest},
      {"second protocol's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, badRequest},
      {"NUL bytes", std::string(1000, '\0'), 400, badRequest},
      {"header line without a colon", "GET /api/version HTTP/1.1\r\nHost x\r\n\r\n", 400,
       badRequest},
      {"only line ends", std::string(40, '\n'), 400, badRequest},
      {"100000 '[' as the body", post("/api/login", std::string(100000, '[')), 400, invalidJson},
      {"arrays nested 10001 deep inside the body's object",
       post("/api/listnotes", key + ",\"x\":" + nestedArrays(10000) + "}"), 400, invalidJson},
      {"arrays nested 10000 deep inside the body's object are read",
       post("/api/listnotes", "{\"secretKey\":\"x\",\"x\":" + nestedArrays(9999) + "}"), 401,
       "{\"error\":\"Invalid session\"}"},
      {"objects nested 200000 deep", post("/api/listnotes", nestedObjects), 400, invalidJson},
      {"an import whose note list is 1000000 '['",
       post("/api/importnotes", key + ",\"notes\":" + jsonString(std::string(1000000, '[')) + "}"),
       400, invalidJson},
      {"an import whose note content is nested 5000 deep",
       post("/api/importnotes", key + ",\"notes\":" +
                                    jsonString("[{\"created\":1,\"edited\":1,\"title\":\"t\","
                                               "\"content\":" +
                                               nestedArrays(5000) + "}]") +
                                    "}"),
       400, invalidJson},
      {"a megabyte of blanks as the body", post("/api/login", std::string(1 << 20, ' ')), 400,
       invalidJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient socket(server.port());
    ASSERT_TRUE(socket.connected());
    socket.send(c.bytes);
    socket.finishSending();
    bool closed = false;
    std::string raw = socket.receive(10s, &closed);
    EXPECT_TRUE(closed) << "the server kept the connection open";
    if (c.status == 0) {
      EXPECT_EQ(raw, "");
    } else {
      HttpResponse response = parseResponse(raw);
      EXPECT_EQ(response.status, c.status) << raw.substr(0, 300);
      if (!c.body.empty()) {
        EXPECT_EQ(response.body, c.body);
      }
      EXPECT_EQ(countReplies(raw), c.replies) << raw.substr(0, 600);
      EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    }
    EXPECT_EQ(versionWithin(server.port(), 5s).status, 200) << "the server stopped serving";
  }
  // None of the refused imports stored anything.
  HttpResponse listing = server.post("/api/listnotes", key + "}");
  EXPECT_EQ(listing.body, "[]");
}

TEST(HostileClients, BodyOverTheLimitStillBeingSentGetsTheRefusal) {
  TestServer server;
  RawClient socket(server.port());
  ASSERT_TRUE(socket.connected());
  // A client uploading for real: the head declares 70 MB and the bytes keep coming while
  // the client reads. It must see the refusal, not only a reset connection.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    socket.send("POST /api/importnotes HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n");
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 128 && !stop; ++i) {
      if (!socket.send(chunk)) break;
    }
  });
  bool closed = false;
  std::string raw = socket.receive(10s, &closed);
  stop = true;
  sender.join();
  HttpResponse response = parseResponse(raw);
  EXPECT_EQ(response.status, 413) << raw.substr(0, 300);
  EXPECT_EQ(response.body, "{\"error\":\"Request body too large\"}");
  EXPECT_TRUE(closed);
  EXPECT_EQ(versionWithin(server.port(), 5s).status, 200);
}

TEST(HostileClients, LoginFloodQueuesOnTheHashingPoolWithBoundedMemory) {
  constexpr int kLogins = 60;
  TestServer server;
  signUp(server, "flooded", "flood-pw");
  const std::string body =
      "{\"passwordchange\":\"\",\"username\":\"flooded\",\"password\":\"flood-pw\"}";
  const std::string login =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "X-Quillmere-Version: 200\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // One login first, so the pools exist before the base is taken.
  ASSERT_EQ(parseResponse(sendRaw(server.port(), login)).status, 200);
  const int cpus = usableCpusOf(server.pid());
  const long baseKib = statusKib(server.pid(), "VmRSS");
  ASSERT_GT(baseKib, 0);
  // A hash's 32 MiB and room beside it per hashing thread, and a fixed allowance for the 60
  // connections and their buffers, which a sanitizer's shadow memory makes a few times larger.
  // Hashing without a bound would hold 60 x 32 MiB at once.
  const long boundKib = baseKib + cpus * 40L * 1024 + 64L * 1024;

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::atomic<bool> floodSent{false};
  std::atomic<bool> floodOver{false};
  std::atomic<int> versionsDuringFlood{0};
  std::atomic<int> versionFailures{0};
  long peakRssKib = baseKib;
  std::thread watcher([&] {
    while (!floodOver) {
      const bool sentBefore = floodSent;
      HttpResponse version = versionWithin(server.port(), 5s);
      if (version.status != 200) ++versionFailures;
      // Answered while logins were waiting: sent after the flood and back before its end.
      if (sentBefore && !floodOver && version.status == 200) ++versionsDuringFlood;
      peakRssKib = std::max(peakRssKib, statusKib(server.pid(), "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  });

  for (auto& client : clients) EXPECT_TRUE(client->send(login));  // no ASSERT: the watcher runs
  floodSent = true;
  int loggedIn = 0;
  for (auto& client : clients) {
    bool closed = false;
    HttpResponse response = parseResponse(client->receive(60s, &closed));
    if (response.status == 200 && response.body.find("\"key\":") != std::string::npos) ++loggedIn;
  }
  floodOver = true;
  watcher.join();

  EXPECT_EQ(loggedIn, kLogins);
  EXPECT_EQ(versionFailures, 0);
  EXPECT_GT(versionsDuringFlood, 0) << "no version request was answered during the flood";
  const long peakKib = std::max(peakRssKib, statusKib(server.pid(), "VmHWM"));
  EXPECT_LE(peakKib, boundKib) << "base " << baseKib << " KiB, " << cpus << " CPUs";
  std::printf(
      "%d logins at once on %d CPUs: peak %ld KiB against base %ld KiB (bound %ld KiB); "
      "%d version replies meanwhile\n",
      loggedIn, cpus, peakKib, baseKib, boundKib, versionsDuringFlood.load());
}

// A guesser sends 1,000 wrong passwords for one account from one address, many at once, through
// two servers of one database on PostgreSQL (one server on SQLite, whose file one server
// serves): at most five of them are checked, the rest refused before the hash.
TEST(HostileClients, AGuesserGetsFiveHashesAcrossTheServers) {
  constexpr int kGuesses = 1000;
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<MeteredServer>> servers;
  servers.push_back(std::make_unique<MeteredServer>());
  if (onPostgres()) {
    TestServer::Options options;
    options.databaseUrl = servers.front()->server.databaseUrl();
    servers.push_back(std::make_unique<MeteredServer>(options));
  }
  signUp(servers.front()->server, "target", "the-real-one");
  const auto hashes = [&] {
    double total = 0;
    for (const auto& metered : servers) {
      total += seriesValue(metered->metrics(), "quillmere_hashing_completed_total");
    }
    return total;
  };
  const double hashesBefore = hashes();

  std::atomic<int> checked{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int i = client; i < kGuesses; i += kClients) {
        const TestServer& server = servers[static_cast<size_t>(i) % servers.size()]->server;
        HttpResponse response =
            server.post("/api/login",
                        "{\"passwordchange\":\"\",\"username\":\"target\",\"password\":\"guess-" +
                            std::to_string(i) + "\"}",
                        {{"X-Quillmere-Version", "200"}});
        if (response.status == 401) {
          ++checked;
        } else if (response.status == 429) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();

  EXPECT_LE(checked, 5);
  EXPECT_EQ(checked + refused, kGuesses);
  EXPECT_EQ(other, 0);
  EXPECT_LE(hashes() - hashesBefore, 5) << "scrypt ran for more guesses than the limit";
  std::printf("%d guesses through %zu servers: %d checked, %d refused\n", kGuesses, servers.size(),
              checked.load(), refused.load());
}

}  // namespace
}  // namespace qm::test
