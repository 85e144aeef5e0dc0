// The record lookups the handlers share. Each runs one SELECT with one parameter through
// conn(), reads at most one row and writes nothing. Outcomes: ok (found), NoRow ("sql: no
// rows in result set") or another failure with the database's error text; on any failure
// the outputs hold zero values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ground/status.h"

namespace qm::storage {

struct UserRecord {
  std::string created;
  std::string username;
  std::string password;  // the password hash text
};
Status getUser(int64_t id, UserRecord* out);

struct NoteRecord {
  int64_t creator = 0;
  std::string created;
  std::string edited;
  std::string content;
  std::string title;
};
Status getNote(int64_t id, NoteRecord* out);

// Characters (as SQLite's LENGTH counts them) of the titles and contents of the account's
// notes; 0 when it has none.
Status getSpace(int64_t userId, int64_t* out);
// The same on a connection leased by a transaction (so the test and a write share it).
class Connection;
Status getSpace(Connection& connection, int64_t userId, int64_t* out);
Status getNoteCount(int64_t userId, int64_t* out);

// Lowers `username` by Unicode simple case mapping and compares it with lower(username).
// Found: *taken true with the id. No such account: *taken false, ok. Failure: *taken true.
Status checkUsernameTaken(std::string_view username, int64_t* id, bool* taken);

// Sessions are stored by the SHA-256 digest of their token; these hash the token given.
Status getSession(std::string_view token, int64_t* sessionId, int64_t* userId);
// `tokenDigest` receives the stored digest (the token itself is never stored).
Status getSessionFromId(int64_t sessionId, std::string* tokenDigest, int64_t* userId);

// The same lookups inside one read transaction (see Snapshot in database.h): a request's
// lookups then see one state of the database.
class Snapshot;
Status getUser(Snapshot& snapshot, int64_t id, UserRecord* out);
Status getNote(Snapshot& snapshot, int64_t id, NoteRecord* out);
Status getSpace(Snapshot& snapshot, int64_t userId, int64_t* out);
Status getNoteCount(Snapshot& snapshot, int64_t userId, int64_t* out);
Status getSession(Snapshot& snapshot, std::string_view token, int64_t* sessionId, int64_t* userId);

}  // namespace qm::storage
