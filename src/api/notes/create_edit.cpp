// POST /api/newnote and POST /api/editnote: creating a note under the storage quota and
// replacing a note's title and content.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/notes/notes.h"
#include "api/notes/owned_note.h"
#include "api/reply.h"
#include "api/settings.h"
#include "ground/log.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> newNote(Call& call) {
  http::Reply reply;
  std::string noteName;
  if (!readString(call.fields, "noteName", &noteName, &reply)) co_return reply;
  if (!co_await authenticate(call, &reply)) co_return reply;

  // The quota test and the insert are one write, so parallel creations of one account cannot
  // all pass the test against the same storage used.
  const std::string now = std::to_string(log::unixSeconds());
  const storage::NoteCreation creation = co_await storage::store().createNote(
      call.caller.userId, noteName, now, settings().maxStorage);
  if (!creation.status.ok()) {
    // A refusal decided inside a batch that then failed to commit rests on a state that never
    // came to be (the storage used may count notes of that batch): the commit's failure is
    // what happened, and no insert was tried.
    if (creation.refused) {
      co_return reply::internalError("/api/newnote Commit()", "UNKNOWN-API-NEWNOTE-DBCOMMIT",
                                     creation.status.message());
    }
    switch (creation.failedStep) {
      // A failure before the insert ran (the lock or the lookup) refuses the creation: going
      // on without the storage used would bypass the quota.
      case storage::NoteCreationStep::kBegin:
      case storage::NoteCreationStep::kSpace:
        co_return reply::internalError("/api/newnote getSpace()", "UNKNOWN-API-NEWNOTE-GETSPACE",
                                       creation.status.message());
      case storage::NoteCreationStep::kInsert:
      case storage::NoteCreationStep::kCommit:
        co_return reply::internalError("/api/newnote Exec()", "UNKNOWN-API-NEWNOTE-DBINSERT",
                                       creation.status.message());
    }
  }
  if (creation.refused) co_return reply::error(403, "Storage limit reached");
  co_return reply::success();
}

boost::asio::awaitable<http::Reply> editNote(Call& call) {
  http::Reply reply;
  const json::Fields& fields = call.fields;
  int64_t noteId = 0;
  if (!readId(fields, "noteId", &noteId, &reply)) co_return reply;
  std::string content;
  if (!readString(fields, "content", &content, &reply)) co_return reply;
  std::string title;
  if (!readString(fields, "title", &title, &reply)) co_return reply;
  storage::NoteRecord note;
  if (!co_await loadOwnedNote(call, noteId,
                              {"/api/editnote getNote()", "UNKNOWN-API-EDITNOTE-GETNOTE", 403},
                              &note, &reply)) {
    co_return reply;
  }

  // Edits are not held to the quota: a note may grow past it, and creations are then refused.
  const std::string now = std::to_string(log::unixSeconds());
  Status status = co_await storage::store().editNote(noteId, title, content, now);
  if (!status.ok()) {
    co_return reply::internalError("/api/editnote Exec()", "UNKNOWN-API-EDITNOTE-DBUPDATE",
                                   status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
