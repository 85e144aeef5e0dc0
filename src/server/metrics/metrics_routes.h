// What the metrics listener answers: GET /metrics (metrics/exposition.h) and GET /ready
// (metrics/readiness.h); 404 for anything else. Never the API, whose port never answers these.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/serving_state.h"

namespace qm::metrics {

// The API listener's state, whose figures /metrics shows; set before the listener serves. Turns
// the front's counting on.
void watchApi(const http::ServingState& api);

// A dispatcher (http::Dispatcher) for the metrics listener.
boost::asio::awaitable<http::RoutedReply> answer(http::RawRequest& request,
                                                 const boost::asio::ip::address& peer);

}  // namespace qm::metrics
