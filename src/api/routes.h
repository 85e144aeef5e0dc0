// The route table: every method and path the API answers, each with its handler and the
// opening steps it shares with other routes (its flags, see call.h), which answer() runs
// before the handler, as a command table carries each command's flags. The table is fixed at
// build time and read from any serving thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "api/call.h"
#include "api/http_types.h"

namespace qm::http {

// A route handler: runs its steps in order, from its first step of its own, and returns
// exactly one reply. It is a coroutine so that it can wait for the hashing pool or the
// database without holding a serving thread.
using Handler = boost::asio::awaitable<Reply> (*)(api::Call&);

// The opening steps a route shares (see call.h); each flag needs the one before it.
enum RouteFlags : unsigned {
  kNoSharedSteps = 0,
  kReadsBody = 1u << 0,
  kReadsToken = 1u << 1,
  kAuthenticates = 1u << 2,
  kKeepsReadView = 1u << 3,
};

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
  unsigned flags = kNoSharedSteps;
  // A route that looks a session up: the code of the lookup's failure (see authenticate).
  std::string_view sessionCode = {};
};

// Every route the server answers, in registration order.
std::span<const Route> routeTable();

// Runs the route's opening steps on `call` (made for this route's request), then its handler;
// the one reply of either. `call` must live until the reply is returned.
boost::asio::awaitable<Reply> answer(const Route& route, api::Call& call);

}  // namespace qm::http
