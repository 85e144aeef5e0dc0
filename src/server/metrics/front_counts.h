// What the HTTP front counts for the metrics, on the serving threads: every reply by route and
// status with its duration, the refusals of requests that could not be read, idle connections
// cut, and the connections open and parked. Counted per thread (ground/thread_tally.h), so a
// request costs a few stores to its own thread's lines; frontFigures() adds them up. Nothing is
// counted, and no clock read, unless counting was turned on (a metrics listener is on).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ground/histogram.h"

namespace qm::metrics {

// Where a reply came from, beside the indexes of the route table (server/router.h).
inline constexpr int kNoRoute = -1;       // 404, redirects, pre-flight requests
inline constexpr int kStaticAsset = -2;   // the web client's files
inline constexpr int kMetricsRoute = -3;  // GET /metrics
inline constexpr int kReadyRoute = -4;    // GET /ready

// Turns counting on, once, before serving.
void startCounting();
namespace detail {
inline bool counting = false;  // written once before the serving threads start
}
inline bool counting() { return detail::counting; }

// When a request began, for requestAnswered (no clock read while nothing is counted).
inline std::chrono::steady_clock::time_point requestStarted() {
  return counting() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
}
void requestAnswered(int route, unsigned status, std::chrono::steady_clock::time_point started);
void requestRefused(unsigned status);  // 400, 413 or 431 before any route
void idleCut();
void connectionOpened();
void connectionClosed();
void connectionParked();
void connectionUnparked();

struct FrontFigures {
  struct Requests {
    std::string route;
    std::string code;
    uint64_t count = 0;
  };
  std::vector<Requests> requests;  // only the pairs that were counted
  struct Durations {
    std::string route;
    Histogram::Snapshot nanoseconds;
  };
  std::vector<Durations> durations;  // only the routes that answered
  uint64_t refused400 = 0;
  uint64_t refused413 = 0;
  uint64_t refused431 = 0;
  uint64_t idleCuts = 0;
  int64_t connectionsOpen = 0;
  int64_t connectionsParked = 0;
};
FrontFigures frontFigures();

}  // namespace qm::metrics
