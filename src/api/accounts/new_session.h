// The last steps of sign-up and login: draw a 512-character token and store the session under
// its digest, with the client's User-Agent as the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace qm::api {

// `route` is "/api/signup" or "/api/login" and `codePrefix` "UNKNOWN-API-SIGNUP" or
// "UNKNOWN-API-LOGIN": failures answer "<route> token genSalt()" with <codePrefix>-SESSIONSALT
// and "<route> session Exec()" with <codePrefix>-SESSIONINSERT. False with that reply.
boost::asio::awaitable<bool> openSession(const http::Request& request, int64_t userId,
                                         std::string_view route, std::string_view codePrefix,
                                         std::string* token, http::Reply* reply);

}  // namespace qm::api
