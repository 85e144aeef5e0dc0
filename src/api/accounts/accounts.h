// Account and session routes. Each handler runs its steps in order and returns one reply.
#pragma once

#include "api/http_types.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> signup(const http::Request& request);
boost::asio::awaitable<http::Reply> login(const http::Request& request);
boost::asio::awaitable<http::Reply> addLegacyPassword(const http::Request& request);
boost::asio::awaitable<http::Reply> changePassword(const http::Request& request);
boost::asio::awaitable<http::Reply> userInfo(const http::Request& request);
boost::asio::awaitable<http::Reply> loggedIn(const http::Request& request);
boost::asio::awaitable<http::Reply> deleteAccount(const http::Request& request);
boost::asio::awaitable<http::Reply> listSessions(const http::Request& request);
boost::asio::awaitable<http::Reply> removeSession(const http::Request& request);
boost::asio::awaitable<http::Reply> listUsers(const http::Request& request);

}  // namespace qm::api
