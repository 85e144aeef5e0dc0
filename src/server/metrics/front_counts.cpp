/*
 * Turns each event of the HTTP front into additions to numbered slots of a per-thread tally, and
 * turns the summed slots back into named figures. The slots form one flat array: request counts by
 * route and status, then a block of duration buckets with their sum per route, then single
 * counters. The recording functions and frontFigures() compute positions from the same constants,
 * so a layout change must reach both sides.
 */
#include "server/metrics/front_counts.h"

#include <algorithm>
#include <array>
#include <span>

#include "api/routes.h"
#include "ground/thread_tally.h"

namespace qm::metrics {
namespace {

// Route labels: the route table's entries, then the replies of no route.
constexpr size_t kMaxRoutes = 28;
// One for each negative route constant, which leaves 24 slots for the route table. Another
// constant needs a larger count here and a name in routeLabel().
constexpr size_t kSpecialRoutes = 4;
// The statuses the server answers with; any other is counted as "other".
constexpr std::array<unsigned, 20> kCodes = {200, 201, 204, 301, 304, 307, 308, 400, 401, 403,
                                             404, 405, 409, 413, 415, 422, 429, 431, 500, 503};
constexpr size_t kCodeSlots = kCodes.size() + 1;
constexpr size_t kBuckets = 14;  // durationBounds() and the count above them

// The slots of ground/thread_tally.h.
constexpr size_t kRequestSlots = 0;
// 28 routes of 21 code slots put the first duration slot at 588.
constexpr size_t kDurationSlots = kRequestSlots + kMaxRoutes * kCodeSlots;
constexpr size_t kDurationStride = kBuckets + 1;  // the buckets, then the sum
// 28 blocks of 15 slots follow 588, so the single counters start at 1008 and the last,
// kConnectionsParked, is 1013.
constexpr size_t kRefusal400 = kDurationSlots + kMaxRoutes * kDurationStride;
constexpr size_t kRefusal413 = kRefusal400 + 1;
constexpr size_t kRefusal431 = kRefusal413 + 1;
constexpr size_t kIdleCuts = kRefusal431 + 1;
constexpr size_t kConnectionsOpen = kIdleCuts + 1;
constexpr size_t kConnectionsParked = kConnectionsOpen + 1;
static_assert(kConnectionsParked < tally::kSlots);

// With a table of 20 routes, route 5 gets slot 5, kNoRoute (-1) slot 20 and kReadyRoute (-4) slot
// 23. An index beyond the table's share is counted in its last slot.
size_t routeSlot(int route) {
  const size_t tableRoutes = std::min(http::routeTable().size(), kMaxRoutes - kSpecialRoutes);
  if (route >= 0) return std::min(static_cast<size_t>(route), tableRoutes - 1);
  return tableRoutes + static_cast<size_t>(-route - 1);
}

// The inverse of routeSlot(): the special names must stay in the order of the constants -1 to -4.
std::string routeLabel(size_t slot) {
  const size_t tableRoutes = std::min(http::routeTable().size(), kMaxRoutes - kSpecialRoutes);
  if (slot < tableRoutes) return std::string(http::routeTable()[slot].path);
  static constexpr std::array<const char*, kSpecialRoutes> kSpecial = {"none", "static", "/metrics",
                                                                       "/ready"};
  return kSpecial[slot - tableRoutes];
}

// 200 gives 0, 404 gives 10, and an unlisted status such as 502 gives 20.
size_t codeSlot(unsigned status) {
  const auto* found = std::find(kCodes.begin(), kCodes.end(), status);
  return static_cast<size_t>(found - kCodes.begin());  // kCodes.size(): "other"
}

}  // namespace

void startCounting() { detail::counting = true; }

// Route 2 answered with 404 adds to slot 2 * 21 + 10 = 52; its duration block starts at 588 + 2 *
// 15 = 618 and keeps the sum of nanoseconds at 632.
void requestAnswered(int route, unsigned status, std::chrono::steady_clock::time_point started) {
  if (!counting()) return;
  const auto took = std::chrono::steady_clock::now() - started;
  const size_t slot = routeSlot(route);
  tally::add(kRequestSlots + slot * kCodeSlots + codeSlot(status));
  const auto nanoseconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  const std::span<const uint64_t> bounds = durationBounds();
  // Bounds are inclusive, as in Prometheus: a duration equal to a bound belongs to that bound's
  // bucket. One above them all ends at bounds.size().
  size_t bucket = 0;
  while (bucket < bounds.size() && nanoseconds > bounds[bucket]) ++bucket;
  const size_t base = kDurationSlots + slot * kDurationStride;
  tally::add(base + bucket);
  tally::add(base + kBuckets, nanoseconds);
}

void requestRefused(unsigned status) {
  if (!counting()) return;
  // Any status but 413 and 431 counts as 400.
  tally::add(status == 413 ? kRefusal413 : status == 431 ? kRefusal431 : kRefusal400);
}
void idleCut() {
  if (counting()) tally::add(kIdleCuts);
}
void connectionOpened() {
  if (counting()) tally::add(kConnectionsOpen);
}
void connectionClosed() {
  if (counting()) tally::subtract(kConnectionsOpen);
}
void connectionParked() {
  if (counting()) tally::add(kConnectionsParked);
}
void connectionUnparked() {
  if (counting()) tally::subtract(kConnectionsParked);
}

FrontFigures frontFigures() {
  static_assert(kBuckets == 14, "one bucket per duration bound and one above them");
  std::array<uint64_t, tally::kSlots> slots;
  tally::sum(slots);
  FrontFigures figures;
  const size_t routes =
      std::min(http::routeTable().size(), kMaxRoutes - kSpecialRoutes) + kSpecialRoutes;
  const std::span<const uint64_t> bounds = durationBounds();
  for (size_t route = 0; route < routes; ++route) {
    uint64_t answered = 0;
    for (size_t code = 0; code < kCodeSlots; ++code) {
      const uint64_t count = slots[kRequestSlots + route * kCodeSlots + code];
      // Pairs never counted are left out, which keeps the scrape from listing 21 codes for each
      // route.
      if (count == 0) continue;
      answered += count;
      figures.requests.push_back({routeLabel(route),
                                  code < kCodes.size() ? std::to_string(kCodes[code]) : "other",
                                  count});
    }
    if (answered == 0) continue;
    const size_t base = kDurationSlots + route * kDurationStride;
    Histogram::Snapshot durations;
    durations.bounds.assign(bounds.begin(), bounds.end());
    durations.counts.assign(slots.begin() + base, slots.begin() + base + kBuckets);
    durations.sum = slots[base + kBuckets];
    figures.durations.push_back({routeLabel(route), std::move(durations)});
  }
  figures.refused400 = slots[kRefusal400];
  figures.refused413 = slots[kRefusal413];
  figures.refused431 = slots[kRefusal431];
  figures.idleCuts = slots[kIdleCuts];
  // Opened adds and closed subtracts, so a total below zero would be a huge unsigned number; the
  // cast turns it into a small negative one.
  figures.connectionsOpen = static_cast<int64_t>(slots[kConnectionsOpen]);
  figures.connectionsParked = static_cast<int64_t>(slots[kConnectionsParked]);
  return figures;
}

}  // namespace qm::metrics
