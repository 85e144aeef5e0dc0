#include "api/accounts/accounts.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> login(const http::Request&) {
  co_return reply::internalError("/api/login", "UNKNOWN-API-LOGIN-TODO", "not built yet");
}

}  // namespace qm::api
