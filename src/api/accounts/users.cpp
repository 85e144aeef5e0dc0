// POST /api/listusers: every account with its figures, for the holder of the server secret.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/json_writer.h"
#include "api/reply.h"
#include "api/settings.h"
#include "credentials/digest.h"
#include "storage/database.h"
#include "storage/lookups.h"

namespace qm::api {

namespace {

// Writes the rows as the user list, looking up each account's figures while the rows stay
// open. Any failure discards the items gathered so far: no partial list goes out.
http::Reply userList(storage::Snapshot& snapshot, storage::Rows& rows) {
  json::Writer list;
  list.beginArray();
  while (rows.next()) {
    int64_t id = 0;
    std::string_view username;
    std::string_view created;
    Status scan = rows.readInt(0, &id);
    if (scan.ok()) scan = rows.readText(1, &username);
    if (scan.ok()) scan = rows.readText(2, &created);
    if (!scan.ok()) {
      return reply::internalError("/api/listusers row scan", "UNKNOWN-API-LISTUSERS-ROWSCAN",
                                  scan.message());
    }
    int64_t space = 0;
    if (Status status = storage::getSpace(snapshot, id, &space); !status.ok()) {
      return reply::internalError("/api/listusers getSpace()", "UNKNOWN-API-LISTUSERS-GETSPACE",
                                  status.message());
    }
    int64_t notes = 0;
    if (Status status = storage::getNoteCount(snapshot, id, &notes); !status.ok()) {
      return reply::internalError("/api/listusers getNoteCount()",
                                  "UNKNOWN-API-LISTUSERS-GETNOTECOUNT", status.message());
    }
    list.beginObject();
    list.key("created");
    list.string(created);
    list.key("id");
    list.integer(id);
    list.key("notes");
    list.integer(notes);
    list.key("space");
    list.integer(space);
    list.key("username");
    list.string(username);
    list.endObject();
  }
  if (const Status& iteration = rows.iterationStatus(); !iteration.ok()) {
    return reply::internalError("/api/listusers row iteration", "UNKNOWN-API-LISTUSERS-ROWERR",
                                iteration.message());
  }
  list.endArray();
  return reply::json(200, list.take());
}

}  // namespace

boost::asio::awaitable<http::Reply> listUsers(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  std::string masterKey;
  if (!readBody(request, &fields, &reply) || !readString(fields, "masterkey", &masterKey, &reply)) {
    co_return reply;
  }
  // Digests of equal length compared in constant time: the reply's timing tells nothing about
  // how much of the key matched, nor how long the key is.
  if (!credentials::constantTimeEquals(credentials::tokenDigest(masterKey),
                                       credentials::tokenDigest(settings().secretKey))) {
    co_return reply::error(401, "Invalid master key");
  }

  // The accounts and their figures in one read: one state of the database, one read lock,
  // however many accounts there are.
  storage::Snapshot snapshot(storage::conn());
  storage::Rows rows;
  if (Status status =
          snapshot.query("SELECT id, username, created FROM users ORDER BY id DESC", {}, &rows);
      !status.ok()) {
    co_return reply::internalError("/api/listusers query", "UNKNOWN-API-LISTUSERS-DBQUERY",
                                   status.message());
  }
  reply = userList(snapshot, rows);
  // The reply is final by now; a failing close only gets its log line.
  if (Status closed = rows.close(); !closed.ok()) {
    reply::logUnknown("/api/listusers row defer", closed.message());
  }
  co_return reply;
}

}  // namespace qm::api
