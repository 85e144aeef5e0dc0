// POST /api/userinfo, /api/loggedin and /api/deleteaccount: the caller's own account.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/json_writer.h"
#include "api/reply.h"
#include "api/settings.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> userInfo(Call& call) {
  // The session and the figures in one read, so the figures fit together.
  const Caller& caller = call.caller;
  storage::Reader* reader = call.reader.get();
  storage::UserRecord user;
  if (Status status = co_await reader->getUser(caller.userId, &user); !status.ok()) {
    co_return reply::internalError("/api/userinfo getUser()", "UNKNOWN-API-USERINFO-GETUSER",
                                   status.message());
  }
  int64_t storageUsed = 0;
  if (Status status = co_await reader->getSpace(caller.userId, &storageUsed); !status.ok()) {
    co_return reply::internalError("/api/userinfo getSpace()", "UNKNOWN-API-USERINFO-GETSPACE",
                                   status.message());
  }
  int64_t noteCount = 0;
  if (Status status = co_await reader->getNoteCount(caller.userId, &noteCount); !status.ok()) {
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

boost::asio::awaitable<http::Reply> loggedIn(Call& call) {
  // Only the session row is consulted: a session whose account row is gone still counts.
  if (call.caller.userId > 0) co_return reply::json(200, "{\"loggedin\":true}");
  co_return reply::json(403, "{\"loggedin\":false}");
}

boost::asio::awaitable<http::Reply> deleteAccount(Call& call) {
  // One write, all or nothing. A failure to begin (no write lock) is reported as the first
  // deletion's and a failing commit as the last one's: that is where they would surface
  // statement by statement.
  const storage::AccountDeletion deletion =
      co_await storage::store().deleteAccount(call.caller.userId);
  if (!deletion.status.ok()) {
    switch (deletion.failedStep) {
      case storage::AccountDeletionStep::kBegin:
      case storage::AccountDeletionStep::kNotes:
        co_return reply::internalError("/api/deleteaccount notes Exec()",
                                       "UNKNOWN-API-DELETEACCOUNT-NOTESDELETE",
                                       deletion.status.message());
      case storage::AccountDeletionStep::kUser:
        co_return reply::internalError("/api/deleteaccount user Exec()",
                                       "UNKNOWN-API-DELETEACCOUNT-USERDELETE",
                                       deletion.status.message());
      case storage::AccountDeletionStep::kSessions:
      case storage::AccountDeletionStep::kCommit:
        co_return reply::internalError("/api/deleteaccount session Exec()",
                                       "UNKNOWN-API-DELETEACCOUNT-SESSIONDELETE",
                                       deletion.status.message());
    }
  }
  co_return reply::success();
}

}  // namespace qm::api
