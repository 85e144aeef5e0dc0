// The record lookups as SQLite statements, run inside a read transaction (Snapshot) or, where
// a write needs one, on the connection its transaction leased. Each runs one SELECT with one
// parameter, reads at most one row and writes nothing; outcomes as in storage/store.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ground/status.h"
#include "storage/records.h"

namespace qm::storage::sqlite {

class Connection;
class Snapshot;

Status getUser(Snapshot& snapshot, int64_t id, UserRecord* out);
Status getNote(Snapshot& snapshot, int64_t id, NoteRecord* out);
// The same, handing the row's texts to `visit` without copying them (see Reader::viewNote).
Status viewNote(Snapshot& snapshot, int64_t id, const std::function<void(const NoteView&)>& visit);

// Characters (as SQLite's LENGTH counts them) of the titles and contents of the account's
// notes; 0 when it has none.
Status getSpace(Snapshot& snapshot, int64_t userId, int64_t* out);
Status getSpace(Connection& connection, int64_t userId, int64_t* out);
Status getNoteCount(Snapshot& snapshot, int64_t userId, int64_t* out);

// The id of an account whose lower(username) equals `loweredName` (SQLite's lower changes
// only A to Z); NoRow when there is none.
Status findUserByLoweredName(Snapshot& snapshot, std::string_view loweredName, int64_t* id);

// The session stored under `tokenDigest` (sessions are stored by their token's digest).
Status findSession(Snapshot& snapshot, std::string_view tokenDigest, int64_t* sessionId,
                   int64_t* userId);
// `tokenDigest` receives the stored digest (the token itself is never stored).
Status getSessionFromId(Snapshot& snapshot, int64_t sessionId, std::string* tokenDigest,
                        int64_t* userId);

// The account's legacy password text.
Status getLegacyPassword(Snapshot& snapshot, int64_t userId, std::string* out);

}  // namespace qm::storage::sqlite
