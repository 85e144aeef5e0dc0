// The HTTP front over socket pairs, with limits small enough to watch: transfers that keep
// moving complete however long they take, stalled ones are cut, a failed write ends the
// connection, the rest of a refused upload is read and dropped within bounds, and large
// bodies wait for their share of the budget without being refused. The routes used need no
// database: the version route, its redirect and 404.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "server/connection.h"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kVersionBody[] = "Quillmere Version 2.0 Beta 1";

// Limits scaled down so that each behaviour shows within a second or two.
Limits smallLimits() {
  Limits limits;
  limits.idle = 400ms;
  limits.headBytes = 1 << 20;
  limits.bodyBytes = 1 << 20;
  limits.lingerTotal = 2s;
  limits.lingerIdle = 300ms;
  limits.lingerBytes = 4 << 20;
  limits.smallBodyBytes = 16 * 1024;
  limits.bodyBudgetBytes = 512 * 1024;
  return limits;
}

// The client's end of a connection, driven by blocking calls.
using Client = test::RawClient;

// The first reply in raw bytes: its status, announced length and the body bytes that came.
struct Reply {
  int status = 0;
  size_t contentLength = 0;
  std::string body;
  bool complete() const { return status != 0 && body.size() == contentLength; }
};

Reply firstReply(const std::string& raw) {
  Reply reply;
  const size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  const size_t length = raw.find("Content-Length: ");
  if (length != std::string::npos && length < headEnd) {
    reply.contentLength = std::strtoull(raw.c_str() + length + 16, nullptr, 10);
  }
  reply.body = raw.substr(headEnd + 4, reply.contentLength);
  return reply;
}

// A front serving connections on a thread of its own.
class Front {
 public:
  explicit Front(const Limits& limits) : state_(limits) {
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Front() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  struct Connection {
    std::unique_ptr<Client> client;
    std::shared_ptr<std::atomic<bool>> ended;  // the server is done with the connection
  };

  // A new connection; `serverSendBuffer` and `clientSendBuffer` shrink the sending sides.
  Connection connect(int serverSendBuffer = 0, int clientSendBuffer = 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (serverSendBuffer > 0) {
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof(serverSendBuffer));
    }
    if (clientSendBuffer > 0) {
      setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &clientSendBuffer, sizeof(clientSendBuffer));
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::ip::tcp::socket socket(context_);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    asio::co_spawn(context_, serveConnection(std::move(socket), state_),
                   [ended](std::exception_ptr error) {
                     EXPECT_FALSE(error) << "the connection ended by an exception";
                     *ended = true;
                   });
    return {std::make_unique<Client>(Client::Connected{fds[1]}), ended};
  }

  ServingState& state() { return state_; }

 private:
  ServingState state_;
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread thread_;
};

// Waits until `done` holds, at most `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string post(std::string_view path, size_t contentLength, std::string_view extraHead = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         std::string(extraHead) + "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// A redirect whose Location and body both hold `size` bytes of query: a large reply that
// needs no database.
std::string largeReplyRequest(size_t size) {
  return "GET /api/version/?q=" + std::string(size, 'q') +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST(FrontTransfers, ThoseThatKeepMovingCompleteHoweverLongTheyTake) {
  const std::string versionRequest =
      "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string body(40 * 1024, ' ');
  struct Case {
    std::string name;
    std::string head, body;
    size_t sendPiece;  // sent this many bytes per 100 ms
    size_t readPiece;  // read this many bytes per 50 ms
    int status;
  };
  // Each takes about two seconds, five times the idle limit.
  const std::vector<Case> cases = {
      {"a head sent three bytes at a time", versionRequest, "", 3, 1 << 16, 200},
      {"a body sent 2 KiB at a time", post("/nowhere", body.size()), body, 2048, 1 << 16, 404},
      {"a reply read 8 KiB at a time", largeReplyRequest(200 * 1024), "", 1 << 30, 8192, 301},
  };
  Front front(smallLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front::Connection connection = front.connect(/*serverSendBuffer=*/8192);
    Client& client = *connection.client;
    EXPECT_TRUE(client.send(c.head + c.body, c.sendPiece, 100ms)) << "the request was cut";
    bool closed = false;
    const auto began = Clock::now();
    const Reply reply = firstReply(client.receive(10s, &closed, c.readPiece, 50ms));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.complete()) << reply.body.size() << " of " << reply.contentLength;
    EXPECT_TRUE(closed);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, kVersionBody);
    }
    if (c.readPiece < (1 << 16)) {
      EXPECT_GT(Clock::now() - began, 1s) << "the reply was not read slowly";
    }
  }
}

TEST(FrontTransfers, ThoseThatStallForTheIdleLimitAreCut) {
  struct Case {
    std::string name;
    std::string sent;
    bool readsReply;  // reads what came after the stall
  };
  const std::vector<Case> cases = {
      {"a head that stops", "GET /api/version HTTP/1.1\r\nHost: x\r\n", false},
      {"a body that stops", post("/nowhere", 40000) + std::string(1000, ' '), false},
      {"a reply that is not read", largeReplyRequest(400 * 1024), true},
  };
  Front front(smallLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front::Connection connection = front.connect(/*serverSendBuffer=*/8192);
    Client& client = *connection.client;
    ASSERT_TRUE(client.send(c.sent));
    const auto began = Clock::now();
    EXPECT_TRUE(eventually([&] { return connection.ended->load(); }, 3s));
    EXPECT_GT(Clock::now() - began, 300ms) << "cut before the idle limit";
    bool closed = false;
    const std::string raw = client.receive(2s, &closed);
    EXPECT_TRUE(closed);
    if (c.readsReply) {
      EXPECT_EQ(raw.rfind("HTTP/1.1 301 ", 0), 0u);
      EXPECT_LT(raw.size(), 800u * 1024) << "the whole reply was written to a client not reading";
    } else {
      EXPECT_EQ(raw, "");
    }
  }
}

// The connections of one serving thread share one timer for their idle limits: each is still
// cut on its own time, while the others keep moving, and none is cut for another's silence.
TEST(FrontTransfers, ConnectionsSideBySideKeepTheirOwnIdleLimits) {
  const std::string versionRequest =
      "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Front front(smallLimits());  // idle limit 400 ms
  Front::Connection moving = front.connect();
  Front::Connection stalled = front.connect();
  Front::Connection kept = front.connect();
  const auto began = Clock::now();
  ASSERT_TRUE(stalled.client->send("GET /api/version HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(kept.client->send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::atomic<bool> sent{false};
  // About two seconds, five times the idle limit, three bytes every 100 ms.
  std::thread sender([&] { sent = moving.client->send(versionRequest, 3, 100ms); });

  EXPECT_TRUE(eventually([&] { return stalled.ended->load() && kept.ended->load(); }, 3s));
  const auto bothEnded = Clock::now();
  EXPECT_GT(bothEnded - began, 300ms) << "cut before the idle limit";
  EXPECT_FALSE(moving.ended->load()) << "a connection that keeps moving was cut";
  bool closed = false;
  EXPECT_EQ(firstReply(kept.client->receive(1s, &closed)).status, 200);
  EXPECT_TRUE(closed);
  EXPECT_EQ(stalled.client->receive(1s, &closed), "");
  EXPECT_TRUE(closed);

  sender.join();
  EXPECT_TRUE(sent) << "the moving request was cut";
  const Reply reply = firstReply(moving.client->receive(3s, &closed));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kVersionBody);
  EXPECT_GT(Clock::now() - began, 1500ms);
}

// A keep-alive connection whose next request is slow to come gives up what serving held and
// waits with its socket alone: its next request is served all the same, and it still closes
// once it has been idle for the whole limit, counted from its last reply.
TEST(FrontKeepAlive, AConnectionQuietForAWhileIsServedAgainAndClosesAtTheIdleLimit) {
  const std::string keepAlive = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  Front front(smallLimits());  // idle limit 400 ms
  Front::Connection connection = front.connect();
  Client& client = *connection.client;
  bool closed = false;
  for (const auto pause : {0ms, 150ms, 350ms}) {
    SCOPED_TRACE(pause.count());
    std::this_thread::sleep_for(pause);
    ASSERT_TRUE(client.send(keepAlive));
    std::string raw;
    while (!firstReply(raw).complete() && !closed) raw += client.receive(10ms, &closed);
    const Reply reply = firstReply(raw);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kVersionBody);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(connection.ended->load());
  }
  const auto lastReply = Clock::now();
  EXPECT_TRUE(eventually([&] { return connection.ended->load(); }, 3s));
  EXPECT_GT(Clock::now() - lastReply, 300ms) << "closed before the idle limit";
  EXPECT_EQ(client.receive(1s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(FrontTransfers, AFailedWriteEndsTheConnection) {
  Limits limits = smallLimits();
  limits.idle = 10s;  // a connection left open would wait this long for its next request
  Front front(limits);
  Front::Connection connection = front.connect();
  Client& client = *connection.client;
  // The client takes no more bytes, so writing the reply fails; the request asks to keep
  // the connection open.
  shutdown(client.fd(), SHUT_RD);
  ASSERT_TRUE(client.send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return connection.ended->load(); }, 2s));
}

TEST(FrontRefusals, TheRestOfARefusedUploadIsReadSoTheClientGetsTheRefusal) {
  Limits limits = smallLimits();
  limits.lingerIdle = 3s;
  struct Case {
    std::string name;
    std::string head;
    size_t bytesAfterHead;
    int status;
    bool announced;  // the head says how much comes: the server closes once it has come
  };
  const std::vector<Case> cases = {
      {"a body over the limit", post("/nowhere", 3 << 20), 3 << 20, 413, true},
      {"a chunked body over the limit",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n300000\r\n", 3 << 20,
       413, false},
      {"a head over the limit", "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Fill: ", 3 << 20, 431,
       false},
  };
  Front front(limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client sends all of it before it reads: with a small sending buffer it can finish
    // only if the server reads on after the refusal.
    Front::Connection connection = front.connect(0, /*clientSendBuffer=*/16384);
    Client& client = *connection.client;
    EXPECT_TRUE(client.send(c.head + std::string(c.bytesAfterHead, 'x')))
        << "the server stopped reading the upload";
    // Without a length the server reads on until the client is done sending.
    if (!c.announced) shutdown(client.fd(), SHUT_WR);
    bool closed = false;
    const Reply reply = firstReply(client.receive(5s, &closed));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.complete());
    EXPECT_TRUE(closed);
    // The server is done once all has come, without waiting out the linger time for more.
    EXPECT_TRUE(eventually([&] { return connection.ended->load(); }, 1500ms))
        << "the server waited for more than the client sends";
  }
}

TEST(FrontRefusals, AnUploadThatNeverEndsIsDroppedWithinTheLingerLimits) {
  struct Case {
    std::string name;
    Limits limits;
  };
  Limits byBytes = smallLimits();
  byBytes.lingerBytes = 1 << 20;
  byBytes.lingerTotal = 20s;
  Limits byTime = smallLimits();
  byTime.lingerBytes = 1ull << 40;
  byTime.lingerTotal = 1s;
  for (const Case& c : {Case{"bounded in bytes", byBytes}, Case{"bounded in time", byTime}}) {
    SCOPED_TRACE(c.name);
    Front front(c.limits);
    Front::Connection connection = front.connect();
    Client& client = *connection.client;
    ASSERT_TRUE(client.send(post("/nowhere", 1ull << 40)));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string chunk(64 * 1024, 'x');
      while (!stop && client.send(chunk)) {
      }
    });
    const auto began = Clock::now();
    const bool ended = eventually([&] { return connection.ended->load(); }, 5s);
    stop = true;
    sender.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(Clock::now() - began, 4s);
    bool closed = false;
    EXPECT_EQ(firstReply(client.receive(2s, &closed)).status, 413);
  }
}

TEST(FrontBodyBudget, LargeBodiesWaitTheirTurnUnreadAndNoneIsRefused) {
  Limits limits = smallLimits();
  limits.idle = 5s;
  limits.bodyBudgetBytes = 256 * 1024;
  Front front(limits);
  BodyBudget& budget = front.state().bodyBudget;

  // The first holds 200 KiB of the budget while its body is still arriving.
  const std::string firstBody(200 * 1024, ' ');
  Front::Connection first = front.connect();
  ASSERT_TRUE(first.client->send(post("/nowhere", firstBody.size()) + firstBody.substr(0, 1000)));
  ASSERT_TRUE(eventually([&] { return budget.held() == firstBody.size(); }, 2s));

  // The second needs 200 KiB too: it waits, and its body stays in the socket, so its sender
  // is held back.
  const std::string secondBody(200 * 1024, ' ');
  Front::Connection second = front.connect(0, /*clientSendBuffer=*/16384);
  std::atomic<bool> secondSent{false};
  std::thread secondSender(
      [&] { secondSent = second.client->send(post("/nowhere", secondBody.size()) + secondBody); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }, 2s));

  // A small body is not held up by either.
  Front::Connection small = front.connect();
  ASSERT_TRUE(small.client->send(post("/nowhere", 1000) + std::string(1000, ' ')));
  bool closed = false;
  EXPECT_EQ(firstReply(small.client->receive(2s, &closed)).status, 404);

  // And one larger than the whole budget queues behind the second.
  const std::string hugeBody(300 * 1024, ' ');
  Front::Connection huge = front.connect();
  ASSERT_TRUE(huge.client->send(post("/nowhere", hugeBody.size())));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }, 2s));

  // A window in which the held body must stay unread: a non-event has no state to wait for.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(secondSent) << "the waiting body was read";

  ASSERT_TRUE(first.client->send(firstBody.substr(1000)));
  EXPECT_EQ(firstReply(first.client->receive(2s, &closed)).status, 404);
  secondSender.join();
  EXPECT_TRUE(secondSent);
  EXPECT_EQ(firstReply(second.client->receive(2s, &closed)).status, 404);
  ASSERT_TRUE(huge.client->send(hugeBody));
  EXPECT_EQ(firstReply(huge.client->receive(2s, &closed)).status, 404);
  EXPECT_TRUE(eventually([&] { return budget.held() == 0; }, 2s));
}

}  // namespace
}  // namespace qm::http
