// Account and session routes. Each handler starts after the opening steps its route entry
// names (api/routes.cpp), runs its own steps in order and returns one reply. Handlers run on
// the request's serving thread and never wait on it: hashing runs on the hashing pool, the
// database is awaited.
#pragma once

#include "api/call.h"
#include "api/http_types.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> signup(Call& call);
boost::asio::awaitable<http::Reply> login(Call& call);
boost::asio::awaitable<http::Reply> addLegacyPassword(Call& call);
boost::asio::awaitable<http::Reply> changePassword(Call& call);
boost::asio::awaitable<http::Reply> userInfo(Call& call);
boost::asio::awaitable<http::Reply> loggedIn(Call& call);
boost::asio::awaitable<http::Reply> deleteAccount(Call& call);
boost::asio::awaitable<http::Reply> listSessions(Call& call);
boost::asio::awaitable<http::Reply> removeSession(Call& call);
boost::asio::awaitable<http::Reply> listUsers(Call& call);

}  // namespace qm::api
