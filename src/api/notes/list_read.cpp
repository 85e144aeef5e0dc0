// POST /api/listnotes and POST /api/readnote: the caller's notes, newest first, and the
// content of one of them.
#include <memory>
#include <string>
#include <string_view>

#include "api/json_writer.h"
#include "api/listing.h"
#include "api/notes/notes.h"
#include "api/reply.h"
#include "storage/store.h"

namespace qm::api {
namespace {

// Room for a typical listing, so the reply buffer rarely grows while rows are written.
constexpr size_t kListReserve = 16 * 1024;

}  // namespace

boost::asio::awaitable<http::Reply> listNotes(Call& call) {
  // The session and the list, one read.
  static constexpr ListingSteps kSteps = {
      {"/api/listnotes query", "UNKNOWN-API-LISTNOTES-DBQUERY"},
      {"/api/listnotes row scan", "UNKNOWN-API-LISTNOTES-ROWSCAN"},
      {"/api/listnotes row iteration", "UNKNOWN-API-LISTNOTES-ROWERR"},
      "/api/listnotes row defer"};
  json::Writer writer = beginListing(kListReserve);
  const storage::ListingOutcome listed =
      co_await call.reader->listNotes(call.caller.userId, [&](const storage::NoteTitleRow& row) {
        writer.numberTextObject("id", row.id, "title", row.title);
      });
  co_return listingReply(listed, writer, kSteps);
}

boost::asio::awaitable<http::Reply> readNote(Call& call) {
  http::Reply reply;
  int64_t noteId = 0;
  if (!readId(call.fields, "noteId", &noteId, &reply)) co_return reply;
  // The session and the note, one read.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  if (!co_await authenticate(call, *reader, &reply)) co_return reply;

  // The content goes from the row straight into the reply; the note is checked as it is read.
  bool owned = false;
  std::string body;
  const Status status = co_await reader->viewNote(noteId, [&](const storage::NoteView& note) {
    owned = note.creator == call.caller.userId;
    if (!owned) return;
    body.reserve(note.content.size() + note.content.size() / 8 + 16);
    body.append("{\"content\":");
    json::appendString(body, note.content);
    body.push_back('}');
  });
  if (status.isNoRow()) co_return reply::error(422, "Note not found");
  if (!status.ok()) {
    co_return reply::internalError("/api/readnote getNote()", "UNKNOWN-API-READNOTE-GETNOTE",
                                   status.message());
  }
  if (!owned) co_return reply::error(422, "Note does not belong to user");
  co_return reply::json(200, std::move(body));
}

}  // namespace qm::api
