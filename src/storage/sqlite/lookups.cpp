/*
 * Reads single rows and per-account totals from the users, notes, sessions and spaces tables.
 * Statements that serve more than one caller or kind of runner sit in templates, and the public
 * functions bind these to a Snapshot or, for a space total needed by a write, to its Connection.
 * Out parameters are cleared before the query and again on failure, so a caller gets a whole
 * answer or an empty one, never a mix. No state is kept between calls; lookups that must agree
 * with each other need the same Snapshot.
 */
#include "storage/sqlite/lookups.h"

#include "storage/sqlite/connection.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/snapshot.h"

namespace qm::storage::sqlite {

namespace {
// Each lookup runs on a `runner`: a snapshot or a leased connection, both of which offer
// queryRow.
template <typename Runner>
Status readUser(Runner& runner, int64_t id, UserRecord* out) {
  *out = {};
  Status status =
      runner.queryRow("SELECT created, username, password FROM users WHERE id = ? LIMIT 1", {id},
                      [out](const Rows& row) {
                        // The first column that fails ends the chain, and its status becomes the
                        // query's.
                        Status read = row.readText(0, &out->created);
                        if (read.ok()) read = row.readText(1, &out->username);
                        if (read.ok()) read = row.readText(2, &out->password);
                        return read;
                      });
  // A failure at the password would otherwise leave the date and name already read in the record.
  if (!status.ok()) *out = {};
  return status;
}

// Reads the note's row into views of the row buffer and hands them to `use`, which copies
// what it keeps.
template <typename Runner, typename Use>
Status readNoteRow(Runner& runner, int64_t id, Use use) {
  return runner.queryRow(
      "SELECT creator, created, edited, content, title FROM notes WHERE id = ? LIMIT 1", {id},
      [&use](const Rows& row) {
        NoteView note;
        Status read = row.readInt(0, &note.creator);
        if (read.ok()) read = row.readText(1, &note.created);
        if (read.ok()) read = row.readText(2, &note.edited);
        if (read.ok()) read = row.readText(3, &note.content);
        if (read.ok()) read = row.readText(4, &note.title);
        // Runs only once all five columns are read, so `use` never sees half a note.
        if (read.ok()) use(note);
        return read;
      });
}

template <typename Runner>
Status readNote(Runner& runner, int64_t id, NoteRecord* out) {
  *out = {};
  // The views end with the row, hence the string copies. The values are matched to the record's
  // members by position, and swapping two texts would still compile.
  Status status = readNoteRow(runner, id, [out](const NoteView& note) {
    *out = {note.creator, std::string(note.created), std::string(note.edited),
            std::string(note.content), std::string(note.title)};
  });
  if (!status.ok()) *out = {};
  return status;
}

// Databases made by this schema keep each account's use in `spaces`; files made before it
// existed have no such table and are summed over their notes.
constexpr std::string_view kSpaceSql =
    "SELECT COALESCE((SELECT used FROM spaces WHERE creator = ?), 0)";
// SUM over no rows is NULL, which COALESCE turns into 0. A note titled "List" with the content
// "milk" adds 4 + 4 = 8.
constexpr std::string_view kSummedSpaceSql =
    "SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) FROM notes WHERE creator = ?";

// `sql` must take the account's id as its only parameter and give an integer in its first column.
// The statements passed here yield a row even for an account without notes, so that case is a
// success with 0.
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
  // Matches SQLite's message exactly: a changed wording or an added prefix would end the fallback
  // for older files. Any other failure is returned as it is.
  if (status.message() == "no such table: spaces") {
    status = readCount(runner, kSummedSpaceSql, userId, out);
  }
  return status;
}

constexpr std::string_view kNoteCountSql = "SELECT COUNT(*) FROM notes WHERE creator = ?";
}  // namespace

Status getUser(Snapshot& snapshot, int64_t id, UserRecord* out) {
  return readUser(snapshot, id, out);
}

Status getNote(Snapshot& snapshot, int64_t id, NoteRecord* out) {
  return readNote(snapshot, id, out);
}

// `visit` runs before this returns, and not at all when the note is missing or unreadable.
Status viewNote(Snapshot& snapshot, int64_t id, const std::function<void(const NoteView&)>& visit) {
  return readNoteRow(snapshot, id, visit);
}

Status getSpace(Connection& connection, int64_t userId, int64_t* out) {
  return readSpace(connection, userId, out);
}
Status getSpace(Snapshot& snapshot, int64_t userId, int64_t* out) {
  return readSpace(snapshot, userId, out);
}

Status getNoteCount(Snapshot& snapshot, int64_t userId, int64_t* out) {
  return readCount(snapshot, kNoteCountSql, userId, out);
}

Status findUserByLoweredName(Snapshot& snapshot, std::string_view loweredName, int64_t* id) {
  *id = 0;
  // The parameter is compared as given: a stored "Anna" is found by "anna" but not by "Anna".
  // Where several names are equal once lowered, which one is returned is left open.
  Status status =
      snapshot.queryRow("SELECT id FROM users WHERE lower(username) = ? LIMIT 1", {loweredName},
                        [id](const Rows& row) { return row.readInt(0, id); });
  if (!status.ok()) *id = 0;
  return status;
}

Status findSession(Snapshot& snapshot, std::string_view tokenDigest, int64_t* sessionId,
                   int64_t* userId) {
  *sessionId = 0;
  *userId = 0;
  // In this table `id` is the account's and `sessionid` the session's own.
  Status status = snapshot.queryRow("SELECT sessionid, id FROM sessions WHERE session = ? LIMIT 1",
                                    {tokenDigest}, [sessionId, userId](const Rows& row) {
                                      Status read = row.readInt(0, sessionId);
                                      if (read.ok()) read = row.readInt(1, userId);
                                      return read;
                                    });
  if (!status.ok()) *sessionId = *userId = 0;
  return status;
}

Status getSessionFromId(Snapshot& snapshot, int64_t sessionId, std::string* tokenDigest,
                        int64_t* userId) {
  tokenDigest->clear();
  *userId = 0;
  Status status = snapshot.queryRow("SELECT session, id FROM sessions WHERE sessionid = ? LIMIT 1",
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

Status getLegacyPassword(Snapshot& snapshot, int64_t userId, std::string* out) {
  out->clear();
  // On a file without this column the statement fails and the caller gets that failure; there is
  // no fallback as for the space total.
  Status status =
      snapshot.queryRow("SELECT versionTwoLegacyPassword FROM users WHERE id = ?", {userId},
                        [out](const Rows& row) { return row.readText(0, out); });
  if (!status.ok()) out->clear();
  return status;
}

}  // namespace qm::storage::sqlite
