// The HTTP front: asynchronous I/O on one io_context per usable CPU, one thread each.
// The listening socket accepts on its own context and hands each connection to the next
// worker in turn; a connection's requests run in order on its worker, connections run in
// parallel, and an idle keep-alive connection costs its socket and a few hundred bytes.
// Limits (struct Limits): request head 64 KiB (431), body 64 MiB (413), 60 s in which no
// byte moves while reading or writing (a transfer that keeps moving is never cut), malformed
// requests 400 and close, Transfer-Encoding other than chunked refused. After 413 and 431 the
// rest of the upload is read before the close. Bodies share one memory budget (BodyBudget).
// SIGTERM/SIGINT: stop accepting, let requests in flight finish (up to 5 s), end what the
// rest wait for, give their replies a second, return.
// A client that hangs up while its request waits has the request's queued work dropped.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ground/status.h"
#include "server/body_budget.h"
#include "server/router.h"

namespace qm::http {

inline constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;

// The front's limits; the defaults are the server's.
struct Limits {
  size_t headBytes = 64 * 1024;     // a longer request head gets 431
  uint64_t bodyBytes = kBodyLimit;  // a longer body gets 413
  // Reading a request or writing a reply is cut when no byte moves for this long, and so is a
  // keep-alive connection that sends no next request. A transfer that keeps moving may take
  // as long as it needs.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // After 413 or 431 the rest of the upload is read and dropped before the close, so that the
  // client reads the refusal instead of a reset; for at most this long in all, this long
  // without a byte, and this many bytes.
  std::chrono::milliseconds lingerTotal = std::chrono::seconds(30);
  std::chrono::milliseconds lingerIdle = std::chrono::seconds(5);
  uint64_t lingerBytes = 256ull * 1024 * 1024;
  // Bodies up to this size are read at once, as heads are; larger ones wait for their share
  // of the budget, sized here.
  uint64_t smallBodyBytes = 64 * 1024;
  uint64_t bodyBudgetBytes = defaultBodyBudget(kBodyLimit);
};

// A count that many threads change at once, one slot per thread (threads beyond the slots
// share them), so that they do not take one cache line from each other on every change. Any
// thread may undo another's change; load() adds the slots up.
class SpreadCount {
 public:
  void add(int64_t amount) {
    slots_[slotOfThisThread()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  int64_t load() const;

 private:
  static constexpr size_t kSlots = 64;
  static size_t slotOfThisThread();
  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  std::array<Slot, kSlots> slots_;
};

// What answers the requests of a listener: the API's router, or the metrics listener's.
using Dispatcher = boost::asio::awaitable<RoutedReply> (*)(RawRequest& request,
                                                           const boost::asio::ip::address& peer);

// What the connections of one listener share: the limits and the body budget, what answers
// their requests, the requests being answered, which a stop waits for, and whether the server
// is stopping, after which replies close their connections.
struct ConnectionState {
  explicit ConnectionState(const Limits& limits = {}, Dispatcher dispatcher = &dispatch)
      : limits(limits), bodyBudget(limits.bodyBudgetBytes), dispatcher(dispatcher) {}

  const Limits limits;
  BodyBudget bodyBudget;
  const Dispatcher dispatcher;
  SpreadCount requestsInFlight;
  // Read by every request: on a line of its own, apart from what is written often.
  alignas(64) std::atomic<bool> stopping{false};
  // Connections parked (see startServing) since the server last gave freed memory back.
  alignas(64) std::atomic<uint64_t> parkedSinceTrim{0};
};

// Serves one connected stream socket as the server serves every accepted connection: reads
// requests under `state.limits`, dispatches each and writes its reply, until the peer closes,
// idles out or is refused. Any connected stream socket will do, so tests and the fuzzer
// drive the real front over a socket pair, with limits of their own.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionState& state);
// The same for a connection that nothing waits on, as the server serves those it accepts.
// A keep-alive connection whose next request has not come for a moment waits holding only its
// socket and its place among its thread's deadlines, so idle connections cost next to nothing.
// Each serving io_context runs on one thread: the deadlines of its connections are kept by
// one timer that only that thread's handlers touch.
void startServing(boost::asio::ip::tcp::socket socket, ConnectionState& state);

// The address that a host name listens on, given what it resolves to (at least one address):
// its first IPv4 address when it has one, else its first address.
boost::asio::ip::tcp::endpoint listenEndpoint(
    std::span<const boost::asio::ip::tcp::endpoint> resolved);

class Server {
 public:
  Server();
  ~Server();
  // Resolves "host:port" (see listenEndpoint) and starts listening; the error text on failure.
  Status listen(const std::string& host, int64_t port);
  // The same for the listener of the metrics and the readiness check, whose connections are
  // served as the API's, by `dispatcher`, with limits of their own. Optional; before run().
  Status listenMetrics(const std::string& host, int64_t port, Dispatcher dispatcher);
  // What the API's connections share (the metrics read its figures).
  const ConnectionState& apiState() const;
  // Serves until SIGTERM or SIGINT, then gives the requests in flight a grace. Requests still
  // waiting after it wait for work done off the serving threads (hashing, writing), which
  // `endWaits` ends for good: each such request resumes with a failure and has a second more
  // to answer. Then the serving threads end. Nothing may resume a request after that.
  void run(const std::function<void()>& endWaits = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
