// GET /ready: whether this server can serve, as a balancer asks before it sends requests.
// Ready when the database answered a trivial query within the last second; otherwise the query
// is asked now and given a second. A server that is stopping is never ready.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace qm::metrics {

struct Readiness {
  bool ready = false;
  std::string reason;  // not ready: why, in one line
};

boost::asio::awaitable<Readiness> checkReadiness(bool stopping);

}  // namespace qm::metrics
