#include "api/accounts/accounts.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> addLegacyPassword(const http::Request&) {
  co_return reply::internalError("/api/v2/addlegacypassword", "UNKNOWN-API-TODO", "not built yet");
}

boost::asio::awaitable<http::Reply> changePassword(const http::Request&) {
  co_return reply::internalError("/api/changepassword", "UNKNOWN-API-TODO", "not built yet");
}

}  // namespace qm::api
