// POST /api/listnotes and POST /api/readnote: the caller's notes, newest first, and the
// content of one of them.
#include <string>
#include <string_view>

#include "api/json_writer.h"
#include "api/listing.h"
#include "api/notes/notes.h"
#include "api/notes/owned_note.h"
#include "api/reply.h"
#include "storage/database.h"
#include "storage/lookups.h"

namespace qm::api {
namespace {

constexpr std::string_view kListSql =
    "SELECT id, title FROM notes WHERE creator = ? ORDER BY id DESC";

// Room for a typical listing, so the reply buffer rarely grows while rows are written.
constexpr size_t kListReserve = 16 * 1024;

}  // namespace

boost::asio::awaitable<http::Reply> listNotes(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string token;
  if (!readString(fields, "secretKey", &token, &reply)) co_return reply;
  Caller caller;
  storage::Snapshot snapshot(storage::conn());  // the session and the list, one read
  if (!authenticate(snapshot, token, &caller, &reply)) co_return reply;

  storage::Rows rows;
  Status status = snapshot.query(kListSql, {caller.userId}, &rows);
  if (!status.ok()) {
    co_return reply::internalError("/api/listnotes query", "UNKNOWN-API-LISTNOTES-DBQUERY",
                                   status.message());
  }

  static constexpr ListingSteps kSteps = {
      "/api/listnotes row scan", "UNKNOWN-API-LISTNOTES-ROWSCAN", "/api/listnotes row iteration",
      "UNKNOWN-API-LISTNOTES-ROWERR", "/api/listnotes row defer"};
  co_return replyWithRows(rows, kListReserve, kSteps,
                          [](const storage::Rows& row, json::Writer& writer) {
                            int64_t id = 0;
                            std::string_view title;
                            Status read = row.readInt(0, &id);
                            if (read.ok()) read = row.readText(1, &title);
                            if (!read.ok()) return read;
                            writer.beginObject();
                            writer.key("id");
                            writer.integer(id);
                            writer.key("title");
                            writer.string(title);
                            writer.endObject();
                            return Status::Ok();
                          });
}

boost::asio::awaitable<http::Reply> readNote(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string token;
  if (!readString(fields, "secretKey", &token, &reply)) co_return reply;
  int64_t noteId = 0;
  if (!readId(fields, "noteId", &noteId, &reply)) co_return reply;
  Caller caller;
  storage::NoteRecord note;
  if (!loadOwnedNote(token, noteId,
                     {"/api/readnote getNote()", "UNKNOWN-API-READNOTE-GETNOTE", 422}, &caller,
                     &note, &reply)) {
    co_return reply;
  }

  co_return reply::json(200, json::Object().add("content", std::move(note.content)).toJson());
}

}  // namespace qm::api
