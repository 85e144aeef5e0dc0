// The steps that reading, editing and removing a note share: authenticate the caller and load
// the note they name, in one read, and refuse a note that is missing or someone else's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "api/call.h"
#include "api/http_types.h"
#include "api/reply.h"
#include "storage/records.h"

namespace qm::api {

struct NoteLookup {
  std::string_view context;  // log context of a failed lookup, "/api/editnote getNote()"
  std::string_view code;     // its error code
  unsigned notOwnedStatus;   // 422 for reading, 403 for editing and removing
};

// Authenticates `call.token` (see authenticate) and loads note `noteId` into `note`, in one
// read view that ends with this step. False with the refusal (401, 422 "Note not found", the
// not-owned status) or the internal-error reply in `reply`.
boost::asio::awaitable<bool> loadOwnedNote(Call& call, int64_t noteId, const NoteLookup& lookup,
                                           storage::NoteRecord* note, http::Reply* reply);

}  // namespace qm::api
