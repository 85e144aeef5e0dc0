// The route table: every method and path the API answers, each with its one handler.
#pragma once

#include <span>
#include <string_view>

#include "api/http_types.h"

namespace qm::http {

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

// Every route the server answers, in registration order.
std::span<const Route> routeTable();

// The version route's handler.
boost::asio::awaitable<Reply> version(const Request& request);

}  // namespace qm::http
