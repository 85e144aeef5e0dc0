/*
 * Answers the metrics listener by method and exact target, taking the figures and the stopping
 * flag from the serving state that watchApi must store first.
 */
#include "server/metrics/metrics_routes.h"

#include "server/metrics/exposition.h"
#include "server/metrics/front_counts.h"
#include "server/metrics/readiness.h"

namespace qm::metrics {
namespace {

// Not owned: the state must outlive any answer() that can still run.
const http::ServingState* watched = nullptr;

constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

void watchApi(const http::ServingState& api) {
  watched = &api;
  startCounting();
}

boost::asio::awaitable<http::RoutedReply> answer(http::RawRequest& request,
                                                 const boost::asio::ip::address&) {
  http::RoutedReply routed;
  const auto target = request.target();
  const std::string_view path(target.data(), target.size());
  const bool get = request.method() == boost::beast::http::verb::get;
  // The target is compared with its query still attached, so GET /metrics?x=1 ends in the 404, as
  // does HEAD /metrics.
  if (get && path == "/metrics" && watched != nullptr) {
    routed.route = kMetricsRoute;
    routed.reply =
        http::Reply(200, "text/plain; version=0.0.4; charset=utf-8", exposition(*watched));
  } else if (get && path == "/ready") {
    routed.route = kReadyRoute;
    // With no state watched yet, stopping counts as false and the database alone decides.
    const Readiness readiness =
        co_await checkReadiness(watched != nullptr && watched->stopping.load());
    routed.reply = readiness.ready ? http::Reply(200, kText, "ready\n")
                                   : http::Reply(503, kText, readiness.reason + "\n");
  } else {
    routed.reply = http::Reply(404, "text/plain", "404 page not found");
  }
  co_return routed;
}

}  // namespace qm::metrics
