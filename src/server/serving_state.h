// What serving shares across the connections of one listener: the front's limits, the memory
// budget of request bodies, what answers the requests (the API's router, or the metrics'),
// the count of requests being answered (which a stop waits for), and whether the server is
// stopping, after which replies close their connections. Made once per server (or
// per test or fuzzer) and outliving every connection served under it; any serving thread
// reads and changes it through its atomics and the budget's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/body_budget.h"
#include "server/router.h"
#include "server/spread_count.h"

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

// What answers the requests of a listener: the API's router, or the metrics listener's.
using Dispatcher = boost::asio::awaitable<RoutedReply> (*)(RawRequest& request,
                                                           const boost::asio::ip::address& peer);

struct ServingState {
  explicit ServingState(const Limits& limits = {}, Dispatcher dispatcher = &dispatch)
      : limits(limits), bodyBudget(limits.bodyBudgetBytes), dispatcher(dispatcher) {}

  const Limits limits;
  BodyBudget bodyBudget;
  const Dispatcher dispatcher;  // what answers the requests
  SpreadCount requestsInFlight;
  // Read by every request: on a line of its own, apart from what is written often.
  alignas(64) std::atomic<bool> stopping{false};
  // Connections parked (see connection.h) since the server last gave freed memory back.
  alignas(64) std::atomic<uint64_t> parkedSinceTrim{0};
};

}  // namespace qm::http
