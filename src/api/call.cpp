#include "api/call.h"

#include <string>

#include "api/reply.h"
#include "storage/store.h"

namespace qm::api {

Call::Call(const http::Request& request, std::string_view sessionCode)
    : request(request), sessionCode(sessionCode) {}

Call::~Call() = default;

boost::asio::awaitable<bool> authenticate(Call& call, storage::Reader& reader, http::Reply* reply) {
  // Named, not used as a temporary: GCC 12 miscompiles a member call on an awaited
  // temporary inside a condition.
  const Status found =
      co_await reader.getSession(call.token, &call.caller.sessionId, &call.caller.userId);
  if (found.ok()) co_return true;
  if (found.isNoRow()) {
    *reply = reply::error(401, "Invalid session");
  } else {
    // The database failed, not the token: the session may well be there, and the client is
    // told of a failure rather than that its session has ended.
    const std::string context = std::string(call.request.path) + " getSession()";
    *reply = reply::internalError(context, call.sessionCode, found.message());
  }
  co_return false;
}

boost::asio::awaitable<bool> authenticate(Call& call, http::Reply* reply) {
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  co_return co_await authenticate(call, *reader, reply);
}

}  // namespace qm::api
