// POST /api/listusers: every account with its figures, for the holder of the server secret.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/json_writer.h"
#include "api/listing.h"
#include "api/reply.h"
#include "api/settings.h"
#include "credentials/digest.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listUsers(Call& call) {
  http::Reply reply;
  std::string masterKey;
  if (!readString(call.fields, "masterkey", &masterKey, &reply)) co_return reply;
  // Digests of equal length compared in constant time: the reply's timing tells nothing about
  // how much of the key matched, nor how long the key is.
  if (!credentials::constantTimeEquals(credentials::tokenDigest(masterKey),
                                       credentials::tokenDigest(settings().secretKey))) {
    co_return reply::error(401, "Invalid master key");
  }

  // The accounts and their figures in one read: one state of the database. Any failure
  // discards the items gathered so far: no partial list goes out.
  static constexpr ListingSteps kSteps = {
      {"/api/listusers query", "UNKNOWN-API-LISTUSERS-DBQUERY"},
      {"/api/listusers row scan", "UNKNOWN-API-LISTUSERS-ROWSCAN"},
      {"/api/listusers row iteration", "UNKNOWN-API-LISTUSERS-ROWERR"},
      "/api/listusers row defer",
      {"/api/listusers getSpace()", "UNKNOWN-API-LISTUSERS-GETSPACE"},
      {"/api/listusers getNoteCount()", "UNKNOWN-API-LISTUSERS-GETNOTECOUNT"}};
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  json::Writer list = beginListing(0);
  const storage::ListingOutcome listed =
      co_await reader->listUsers([&](const storage::UserRow& row) {
        list.beginObject();
        list.key("created");
        list.string(row.created);
        list.key("id");
        list.integer(row.id);
        list.key("notes");
        list.integer(row.notes);
        list.key("space");
        list.integer(row.space);
        list.key("username");
        list.string(row.username);
        list.endObject();
      });
  co_return listingReply(listed, list, kSteps);
}

}  // namespace qm::api
