// POST /api/sessions/list and /api/sessions/remove: the sessions of the caller's account.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/json_writer.h"
#include "api/listing.h"
#include "api/reply.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listSessions(Call& call) {
  // No token (nor its digest) is ever put into the reply.
  static constexpr ListingSteps kSteps = {
      {"/api/sessions/list query", "UNKNOWN-API-SESSIONS-LIST-DBQUERY"},
      {"/api/sessions/list row scan", "UNKNOWN-API-SESSIONS-LIST-ROWSCAN"},
      {"/api/sessions/list row iteration", "UNKNOWN-API-SESSIONS-LIST-ROWERR"},
      "/api/sessions/list row defer"};
  json::Writer list = beginListing(1024);
  const storage::ListingOutcome listed = co_await call.reader->listSessions(
      call.caller.userId, call.token, [&](const storage::SessionRow& row) {
        list.beginObject();
        list.key("device");
        list.string(row.device);
        list.key("id");
        list.integer(row.sessionId);
        list.key("thisSession");
        list.boolean(row.current);
        list.endObject();
      });
  co_return listingReply(listed, list, kSteps);
}

boost::asio::awaitable<http::Reply> removeSession(Call& call) {
  http::Reply reply;
  int64_t sessionId = 0;
  // Both fields are read before the caller is authenticated. An id beyond the 64-bit range
  // becomes INT64_MIN, which no row has.
  if (!readId(call.fields, "sessionId", &sessionId, &reply)) co_return reply;
  {
    std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
    if (!co_await authenticate(call, *reader, &reply)) co_return reply;

    std::string targetDigest;
    int64_t owner = 0;
    if (Status status = co_await reader->getSessionFromId(sessionId, &targetDigest, &owner);
        !status.ok()) {
      if (status.isNoRow()) co_return reply::error(422, "Target session not found");
      co_return reply::internalError("/api/sessions/remove getSession()",
                                     "UNKNOWN-API-SESSIONS-REMOVE-GETSESSION", status.message());
    }
    if (owner != call.caller.userId) co_return reply::error(403, "Session does not belong to user");
  }

  // May be the caller's own session: the token then stops working from the next request on.
  if (Status status = co_await storage::store().removeSession(sessionId); !status.ok()) {
    co_return reply::internalError("/api/sessions/remove Exec()",
                                   "UNKNOWN-API-SESSIONS-REMOVE-DBDELETE", status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
