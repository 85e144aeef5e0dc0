#include "api/accounts/accounts.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> signup(const http::Request&) {
  co_return reply::internalError("/api/signup", "UNKNOWN-API-SIGNUP-TODO", "not built yet");
}

}  // namespace qm::api
