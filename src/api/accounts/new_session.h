// The last steps of sign-up and login: draw a 512-character token and store the session under
// its digest, with the client's User-Agent as the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_types.h"

namespace qm::api {

// The log contexts and error codes of the two steps that can fail, as the route names them.
struct SessionSteps {
  std::string_view tokenContext;
  std::string_view tokenCode;
  std::string_view insertContext;
  std::string_view insertCode;
};

// False with the internal-error reply of the step that failed.
boost::asio::awaitable<bool> openSession(const http::Request& request, int64_t userId,
                                         const SessionSteps& steps, std::string* token,
                                         http::Reply* reply);

}  // namespace qm::api
