// POST /api/sessions/list and /api/sessions/remove: the sessions of the caller's account.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/json_writer.h"
#include "api/listing.h"
#include "api/reply.h"
#include "credentials/digest.h"
#include "storage/database.h"
#include "storage/lookups.h"
#include "storage/writer.h"

namespace qm::api {

namespace {

// Writes the rows as the session list. `callerDigest` is the stored form of the caller's
// token: rows hold only digests, so the comparison is digest against digest, and no token
// text (nor digest) is ever put into the reply.
http::Reply sessionList(storage::Rows& rows, std::string_view callerDigest) {
  static constexpr ListingSteps kSteps = {
      "/api/sessions/list row scan", "UNKNOWN-API-SESSIONS-LIST-ROWSCAN",
      "/api/sessions/list row iteration", "UNKNOWN-API-SESSIONS-LIST-ROWERR",
      "/api/sessions/list row defer"};
  return replyWithRows(rows, 1024, kSteps, [&](const storage::Rows& row, json::Writer& list) {
    int64_t sessionId = 0;
    std::string_view digest;
    std::string_view device;
    Status scan = row.readInt(0, &sessionId);
    if (scan.ok()) scan = row.readText(1, &digest);
    if (scan.ok()) scan = row.readText(2, &device);
    if (!scan.ok()) return scan;
    list.beginObject();
    list.key("device");
    list.string(device);
    list.key("id");
    list.integer(sessionId);
    list.key("thisSession");
    list.boolean(credentials::constantTimeEquals(digest, callerDigest));
    list.endObject();
    return Status::Ok();
  });
}

}  // namespace

boost::asio::awaitable<http::Reply> listSessions(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  std::string token;
  Caller caller;
  if (!readBody(request, &fields, &reply) || !readString(fields, "secretKey", &token, &reply) ||
      !authenticate(token, &caller, &reply)) {
    co_return reply;
  }

  storage::Rows rows;
  if (Status status = storage::conn().query(
          "SELECT sessionid, session, device FROM sessions WHERE id = ? ORDER BY sessionid DESC",
          {caller.userId}, &rows);
      !status.ok()) {
    co_return reply::internalError("/api/sessions/list query", "UNKNOWN-API-SESSIONS-LIST-DBQUERY",
                                   status.message());
  }
  co_return sessionList(rows, credentials::tokenDigest(token));
}

boost::asio::awaitable<http::Reply> removeSession(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  std::string token;
  int64_t sessionId = 0;
  Caller caller;
  // Both fields are read before the caller is authenticated. An id beyond the 64-bit range
  // becomes INT64_MIN, which no row has.
  if (!readBody(request, &fields, &reply) || !readString(fields, "secretKey", &token, &reply) ||
      !readId(fields, "sessionId", &sessionId, &reply) || !authenticate(token, &caller, &reply)) {
    co_return reply;
  }

  std::string targetDigest;
  int64_t owner = 0;
  if (Status status = storage::getSessionFromId(sessionId, &targetDigest, &owner); !status.ok()) {
    if (status.isNoRow()) co_return reply::error(422, "Target session not found");
    co_return reply::internalError("/api/sessions/remove getSession()",
                                   "UNKNOWN-API-SESSIONS-REMOVE-GETSESSION", status.message());
  }
  if (owner != caller.userId) co_return reply::error(403, "Session does not belong to user");

  // May be the caller's own session: the token then stops working from the next request on.
  if (Status status = co_await storage::onWriter([&] {
        return storage::conn().exec("DELETE FROM sessions WHERE sessionid = ?", {sessionId});
      });
      !status.ok()) {
    co_return reply::internalError("/api/sessions/remove Exec()",
                                   "UNKNOWN-API-SESSIONS-REMOVE-DBDELETE", status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
