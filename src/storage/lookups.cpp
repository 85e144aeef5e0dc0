/*
 * Answers the single-row questions about users, notes, space used and sessions. Each query lives
 * in one template that takes the runner it reads through, and the public functions are thin
 * overloads that pick `conn()`, a snapshot or a connection, so the SQL and the error handling are
 * the same whichever is used. Results go to out-parameters that are zeroed before the query and
 * again after a failure, so a half-read row does not reach the caller. Usernames are folded to
 * lower case and session tokens digested before they are bound as parameters.
 */
#include "storage/lookups.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "credentials/digest.h"
#include "storage/database.h"

namespace qm::storage {
namespace {

// Unicode simple case mapping, one code point to one code point (so U+212A KELVIN SIGN
// becomes k and U+0130 becomes i, never i plus a combining dot). Bytes that are not UTF-8
// are kept as they are.
std::string simpleLower(std::string_view text) {
  std::string lowered;
  // A first guess at the size, not a bound: U+023A takes two bytes and its lower case U+2C65 takes
  // three, so the string may still grow.
  lowered.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 codePoint;
    U8_NEXT(bytes, offset, length, codePoint);
    // U8_NEXT reports an ill-formed sequence as a negative value but has already moved `offset`
    // past it, so the loop advances. The bytes 41 FF 42 come out as 61 FF 62.
    if (codePoint < 0) {
      lowered.append(text.substr(start, offset - start));
      continue;
    }
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, u_tolower(codePoint));  // the buffer fits any code point
    lowered.append(reinterpret_cast<const char*>(encoded), size);
  }
  return lowered;
}

}  // namespace

namespace {
// Each lookup runs on a `runner`: the pool, a leased connection or a snapshot, all of which
// offer queryRow.
template <typename Runner>
Status readUser(Runner& runner, int64_t id, UserRecord* out) {
  *out = {};
  // The index given to each read is the column's position in the SELECT list, so the two change
  // together. The first read that fails stops the rest and becomes the callback's result.
  Status status =
      runner.queryRow("SELECT created, username, password FROM users WHERE id = ? LIMIT 1", {id},
                      [out](const Rows& row) {
                        Status read = row.readText(0, &out->created);
                        if (read.ok()) read = row.readText(1, &out->username);
                        if (read.ok()) read = row.readText(2, &out->password);
                        return read;
                      });
  // The callback may have filled `created` before a later column failed; this drops such partial
  // values.
  if (!status.ok()) *out = {};
  return status;
}

// Works as readUser does. Four of the five columns are text, so swapping two of them in the SELECT
// list would still compile and put values in the wrong fields.
template <typename Runner>
Status readNote(Runner& runner, int64_t id, NoteRecord* out) {
  *out = {};
  Status status = runner.queryRow(
      "SELECT creator, created, edited, content, title FROM notes WHERE id = ? LIMIT 1", {id},
      [out](const Rows& row) {
        Status read = row.readInt(0, &out->creator);
        if (read.ok()) read = row.readText(1, &out->created);
        if (read.ok()) read = row.readText(2, &out->edited);
        if (read.ok()) read = row.readText(3, &out->content);
        if (read.ok()) read = row.readText(4, &out->title);
        return read;
      });
  if (!status.ok()) *out = {};
  return status;
}

// Databases made by this schema keep each account's use in `spaces`; files made before it
// existed have no such table and are summed over their notes.
constexpr std::string_view kSpaceSql =
    "SELECT COALESCE((SELECT used FROM spaces WHERE creator = ?), 0)";
// SUM over no rows is null, which COALESCE turns into 0. A content of length 5 with a title of
// length 3 adds 8.
constexpr std::string_view kSummedSpaceSql =
    "SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) FROM notes WHERE creator = ?";

// Runs a query whose first column is one integer and whose one parameter is the user's id.
template <typename Runner>
Status readCount(Runner& runner, std::string_view sql, int64_t userId, int64_t* out) {
  *out = 0;
  Status status =
      runner.queryRow(sql, {userId}, [out](const Rows& row) { return row.readInt(0, out); });
  if (!status.ok()) *out = 0;
  return status;
}

template <typename Runner>
Status readSpace(Runner& runner, int64_t userId, int64_t* out) {
  Status status = readCount(runner, kSpaceSql, userId, out);
  // The match is on the engine's exact error text, so any other failure is returned as it is and
  // does not start the slower sum over the notes. The second call resets `out` itself.
  if (status.message() == "no such table: spaces") {
    status = readCount(runner, kSummedSpaceSql, userId, out);
  }
  return status;
}

constexpr std::string_view kNoteCountSql = "SELECT COUNT(*) FROM notes WHERE creator = ?";
}  // namespace

Status getUser(int64_t id, UserRecord* out) { return readUser(conn(), id, out); }
Status getUser(Snapshot& snapshot, int64_t id, UserRecord* out) {
  return readUser(snapshot, id, out);
}

Status getNote(int64_t id, NoteRecord* out) { return readNote(conn(), id, out); }
Status getNote(Snapshot& snapshot, int64_t id, NoteRecord* out) {
  return readNote(snapshot, id, out);
}

Status getSpace(int64_t userId, int64_t* out) { return readSpace(conn(), userId, out); }
// Reads through the connection the caller already holds instead of going through `conn()`.
Status getSpace(Connection& connection, int64_t userId, int64_t* out) {
  return readSpace(connection, userId, out);
}
Status getSpace(Snapshot& snapshot, int64_t userId, int64_t* out) {
  return readSpace(snapshot, userId, out);
}

Status getNoteCount(int64_t userId, int64_t* out) {
  return readCount(conn(), kNoteCountSql, userId, out);
}
Status getNoteCount(Snapshot& snapshot, int64_t userId, int64_t* out) {
  return readCount(snapshot, kNoteCountSql, userId, out);
}

// Three outcomes: a match gives ok, the owner's id and `taken` true; no match gives ok, 0 and
// false; a failure gives the error, 0 and true.
Status checkUsernameTaken(std::string_view username, int64_t* id, bool* taken) {
  *id = 0;
  *taken = true;
  // Both sides of the comparison must be folded: "Ann" is bound as "ann" and so meets a stored
  // "ANN". The string is a named local because the parameter is a view into it.
  const std::string lowered = simpleLower(username);
  Status status = conn().queryRow("SELECT id FROM users WHERE lower(username) = ? LIMIT 1",
                                  {std::string_view(lowered)},
                                  [id](const Rows& row) { return row.readInt(0, id); });
  // No row is the answer "free" here, not a failure, so it is turned into ok.
  if (status.isNoRow()) {
    *id = 0;
    *taken = false;
    return Status::Ok();
  }
  // On a failure `taken` stays true: a caller that skipped the error must not take the name
  // for free.
  if (!status.ok()) *id = 0;
  return status;
}

namespace {
// In `sessions` the column `sessionid` identifies the session, while `id` is the user's; mixing
// them up would compile, as both are integers.
template <typename Runner>
Status readSession(Runner& runner, std::string_view token, int64_t* sessionId, int64_t* userId) {
  *sessionId = 0;
  *userId = 0;
  // The `session` column is matched against the token's digest, so a change to tokenDigest would
  // leave existing rows unmatched.
  const std::string digest = credentials::tokenDigest(token);
  Status status = runner.queryRow("SELECT sessionid, id FROM sessions WHERE session = ? LIMIT 1",
                                  {std::string_view(digest)}, [sessionId, userId](const Rows& row) {
                                    Status read = row.readInt(0, sessionId);
                                    if (read.ok()) read = row.readInt(1, userId);
                                    return read;
                                  });
  if (!status.ok()) *sessionId = *userId = 0;
  return status;
}
}  // namespace

Status getSession(std::string_view token, int64_t* sessionId, int64_t* userId) {
  return readSession(conn(), token, sessionId, userId);
}

Status getSession(Snapshot& snapshot, std::string_view token, int64_t* sessionId, int64_t* userId) {
  return readSession(snapshot, token, sessionId, userId);
}

// The reverse of getSession, starting from the session's number. It hands back the stored digest,
// which must not be passed to getSession: that would digest it a second time.
Status getSessionFromId(int64_t sessionId, std::string* tokenDigest, int64_t* userId) {
  tokenDigest->clear();
  *userId = 0;
  Status status = conn().queryRow("SELECT session, id FROM sessions WHERE sessionid = ? LIMIT 1",
                                  {sessionId}, [tokenDigest, userId](const Rows& row) {
                                    Status read = row.readText(0, tokenDigest);
                                    if (read.ok()) read = row.readInt(1, userId);
                                    return read;
                                  });
  if (!status.ok()) {
    tokenDigest->clear();
    *userId = 0;
  }
  return status;
}

}  // namespace qm::storage
