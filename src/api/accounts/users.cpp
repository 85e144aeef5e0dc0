// POST /api/listusers: every account with its figures, for the holder of the server secret.
#include "api/accounts/accounts.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listUsers(const http::Request&) {
  co_return reply::internalError("/api/listusers", "UNKNOWN-API-LISTUSERS", "not built yet");
}

}  // namespace qm::api
