// POST /api/userinfo, /api/loggedin and /api/deleteaccount: the caller's own account.
#include "api/accounts/accounts.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> userInfo(const http::Request&) {
  co_return reply::internalError("/api/userinfo", "UNKNOWN-API-USERINFO", "not built yet");
}

boost::asio::awaitable<http::Reply> loggedIn(const http::Request&) {
  co_return reply::internalError("/api/loggedin", "UNKNOWN-API-LOGGEDIN", "not built yet");
}

boost::asio::awaitable<http::Reply> deleteAccount(const http::Request&) {
  co_return reply::internalError("/api/deleteaccount", "UNKNOWN-API-DELETEACCOUNT",
                                 "not built yet");
}

}  // namespace qm::api
