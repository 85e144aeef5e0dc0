// What the HTTP front counts for the metrics, on the serving threads: every reply by route and
// status with its duration, the refusals of requests that could not be read, idle connections
// cut, and the connections open and parked. Counted per thread (ground/thread_tally.h), so a
// request costs a few stores to its own thread's lines; frontFigures() adds them up.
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

void requestAnswered(int route, unsigned status, std::chrono::steady_clock::duration took);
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
