/*
 * Turns a note id into a loaded record that belongs to the caller, or into a finished refusal the
 * route can return unchanged.
 */
#include "api/notes/owned_note.h"

#include <memory>

#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<bool> loadOwnedNote(Call& call, int64_t noteId, const NoteLookup& lookup,
                                           storage::NoteRecord* note, http::Reply* reply) {
  // The session and the note, one read.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  if (!co_await authenticate(call, *reader, reply)) co_return false;
  Status status = co_await reader->getNote(noteId, note);
  if (status.isNoRow()) {
    *reply = reply::error(422, "Note not found");
    co_return false;
  }
  if (!status.ok()) {
    *reply = reply::internalError(lookup.context, lookup.code, status.message());
    co_return false;
  }
  // `note` is already filled at this point, so after a false return it may hold another user's
  // note and must not be used.
  if (note->creator != call.caller.userId) {
    *reply = reply::error(lookup.notOwnedStatus, "Note does not belong to user");
    co_return false;
  }
  co_return true;
}

}  // namespace qm::api
