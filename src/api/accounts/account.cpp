// POST /api/userinfo, /api/loggedin and /api/deleteaccount: the caller's own account.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/json_writer.h"
#include "api/reply.h"
#include "api/settings.h"
#include "storage/database.h"
#include "storage/lookups.h"
#include "storage/writer.h"

namespace qm::api {

namespace {

// Reads the body and `secretKey` and authenticates the caller; false with the refusal in
// `reply` otherwise.
bool readCaller(const http::Request& request, Caller* caller, http::Reply* reply) {
  json::Fields fields;
  std::string token;
  return readBody(request, &fields, reply) && readString(fields, "secretKey", &token, reply) &&
         authenticate(token, caller, reply);
}

// The same inside the request's read transaction.
bool readCaller(const http::Request& request, storage::Snapshot& snapshot, Caller* caller,
                http::Reply* reply) {
  json::Fields fields;
  std::string token;
  return readBody(request, &fields, reply) && readString(fields, "secretKey", &token, reply) &&
         authenticate(snapshot, token, caller, reply);
}

}  // namespace

boost::asio::awaitable<http::Reply> userInfo(const http::Request& request) {
  http::Reply reply;
  Caller caller;
  // The session and the figures in one read, so the figures fit together.
  storage::Snapshot snapshot(storage::conn());
  if (!readCaller(request, snapshot, &caller, &reply)) co_return reply;

  storage::UserRecord user;
  if (Status status = storage::getUser(snapshot, caller.userId, &user); !status.ok()) {
    co_return reply::internalError("/api/userinfo getUser()", "UNKNOWN-API-USERINFO-GETUSER",
                                   status.message());
  }
  int64_t storageUsed = 0;
  if (Status status = storage::getSpace(snapshot, caller.userId, &storageUsed); !status.ok()) {
    co_return reply::internalError("/api/userinfo getSpace()", "UNKNOWN-API-USERINFO-GETSPACE",
                                   status.message());
  }
  int64_t noteCount = 0;
  if (Status status = storage::getNoteCount(snapshot, caller.userId, &noteCount); !status.ok()) {
    co_return reply::internalError("/api/userinfo getNoteCount()",
                                   "UNKNOWN-API-USERINFO-GETNOTECOUNT", status.message());
  }

  // The password hash text that getUser also reads never leaves the server.
  json::Object info;
  info.add("created", std::move(user.created))
      .add("id", caller.userId)
      .add("notecount", noteCount)
      .add("storagemax", settings().maxStorage)
      .add("storageused", storageUsed)
      .add("username", std::move(user.username));
  co_return reply::json(200, info.toJson());
}

boost::asio::awaitable<http::Reply> loggedIn(const http::Request& request) {
  http::Reply reply;
  Caller caller;
  if (!readCaller(request, &caller, &reply)) co_return reply;

  // Only the session row is consulted: a session whose account row is gone still counts.
  if (caller.userId > 0) co_return reply::json(200, "{\"loggedin\":true}");
  co_return reply::json(403, "{\"loggedin\":false}");
}

boost::asio::awaitable<http::Reply> deleteAccount(const http::Request& request) {
  http::Reply reply;
  Caller caller;
  if (!readCaller(request, &caller, &reply)) co_return reply;

  struct Deletion {
    std::string_view sql;
    std::string_view context;
    std::string_view code;
  };
  static constexpr Deletion kDeletions[] = {
      {"DELETE FROM notes WHERE creator = ?", "/api/deleteaccount notes Exec()",
       "UNKNOWN-API-DELETEACCOUNT-NOTESDELETE"},
      {"DELETE FROM users WHERE id = ?", "/api/deleteaccount user Exec()",
       "UNKNOWN-API-DELETEACCOUNT-USERDELETE"},
      // Every session of the account, the one that made this request included.
      {"DELETE FROM sessions WHERE id = ?", "/api/deleteaccount session Exec()",
       "UNKNOWN-API-DELETEACCOUNT-SESSIONDELETE"},
  };

  // One transaction, so a failure part-way leaves the account whole instead of half
  // deleted. A failure to begin (no write lock) is reported as the first deletion's and a
  // failing COMMIT as the last one's: that is where they would surface statement by statement.
  const Deletion* failed = &kDeletions[0];
  Status status = co_await storage::onWriter([&] {
    return storage::conn().transaction([&](storage::Connection& connection) {
      for (const Deletion& deletion : kDeletions) {
        failed = &deletion;
        if (Status step = connection.exec(deletion.sql, {caller.userId}); !step.ok()) return step;
      }
      return Status::Ok();
    });
  });
  if (!status.ok()) co_return reply::internalError(failed->context, failed->code, status.message());
  co_return reply::success();
}

}  // namespace qm::api
