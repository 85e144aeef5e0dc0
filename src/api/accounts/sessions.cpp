// POST /api/sessions/list and /api/sessions/remove: the sessions of the caller's account.
#include "api/accounts/accounts.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listSessions(const http::Request&) {
  co_return reply::internalError("/api/sessions/list", "UNKNOWN-API-SESSIONS-LIST",
                                 "not built yet");
}

boost::asio::awaitable<http::Reply> removeSession(const http::Request&) {
  co_return reply::internalError("/api/sessions/remove", "UNKNOWN-API-SESSIONS-REMOVE",
                                 "not built yet");
}

}  // namespace qm::api
