// POST /api/removenote: deletes one note of the caller, freeing its characters from the
// storage used.
#include <string>
#include <string_view>

#include "api/notes/notes.h"
#include "api/notes/owned_note.h"
#include "api/reply.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> removeNote(Call& call) {
  http::Reply reply;
  int64_t noteId = 0;
  // On a bad id the refusal is already in `reply`, so the request ends before the database is
  // touched.
  if (!readId(call.fields, "noteId", &noteId, &reply)) co_return reply;
  storage::NoteRecord note;
  if (!co_await loadOwnedNote(call, noteId,
                              {"/api/removenote getNote()", "UNKNOWN-API-REMOVENOTE-GETNOTE", 403},
                              &note, &reply)) {
    co_return reply;
  }

  // This call carries the note id but no user id, so it must stay behind the ownership check
  // above, whose read view has already ended by now.
  Status status = co_await storage::store().removeNote(noteId);
  if (!status.ok()) {
    co_return reply::internalError("/api/removenote Exec()", "UNKNOWN-API-REMOVENOTE-DBDELETE",
                                   status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
