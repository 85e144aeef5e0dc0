#include "api/notes/owned_note.h"

#include "storage/database.h"

namespace qm::api {

bool loadOwnedNote(std::string_view token, int64_t noteId, const NoteLookup& lookup, Caller* caller,
                   storage::NoteRecord* note, http::Reply* reply) {
  storage::Snapshot snapshot(storage::conn());  // the session and the note, one read
  if (!authenticate(snapshot, token, caller, reply)) return false;
  Status status = storage::getNote(snapshot, noteId, note);
  if (status.isNoRow()) {
    *reply = reply::error(422, "Note not found");
    return false;
  }
  if (!status.ok()) {
    *reply = reply::internalError(lookup.context, lookup.code, status.message());
    return false;
  }
  if (note->creator != caller->userId) {
    *reply = reply::error(lookup.notOwnedStatus, "Note does not belong to user");
    return false;
  }
  return true;
}

}  // namespace qm::api
