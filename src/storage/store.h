// The storage seam: every read and write the route handlers need, as named operations, with
// one implementation per engine under storage/<engine>/. Handlers see only this header: no
// SQL, no engine types, nothing that tells which engine runs.
//
// Every operation is a coroutine, so the engine decides where it runs. The SQLite engine runs
// reads inline on the calling thread (with the write-ahead log they never wait for a writer)
// and writes on its writer thread; an engine with network round trips runs them on threads of
// its own. Either way no I/O thread waits on the database: it serves other connections while
// the caller is suspended. Arguments passed by view or pointer must stay alive until the
// operation completes (they do when the caller awaits it at once, as handlers do).
//
// Outcomes, the same on every engine:
// - Lookups: ok (found); NoRow (Status::NoRow(), "sql: no rows in result set") when the
//   statement produced no row; any other failure with the engine's error text (the statement
//   could not run, or a column could not be read into its type, such as NULL where text or an
//   integer is read). On every failure the outputs hold zero values (0, empty text, false).
// - Writes: ok, or the failure. An operation of several steps says which step failed, so the
//   caller can name it; a failure to begin the write (no lock, no connection) is the step
//   before the first statement, a failure to commit the step after the last one.
// - Error codes, log lines and replies are the caller's; nothing here logs, but for warnings
//   to the operator about the engine's own resources (a bound of connections reached, an
//   export without its temporary file).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ground/status.h"
#include "storage/figures.h"
#include "storage/records.h"
#include "storage/value.h"

namespace qm::storage {

template <typename T>
using Async = boost::asio::awaitable<T>;

// ---- Listings ------------------------------------------------------------------------------
//
// A listing hands its rows, one call each and in the listing's order, to the caller's visitor,
// then reports how it ended. Texts in a row point into the engine's row buffer and are valid
// only during the call, so a visitor writes them out (or copies them) at once. After a failure
// no further row is handed over, and the caller discards what it gathered: no partial list is
// ever answered.

struct NoteTitleRow {
  int64_t id = 0;
  std::string_view title;
};

struct NoteExportRow {
  int64_t id = 0;
  std::string_view created;
  std::string_view edited;
  std::string_view title;
  std::string_view content;
};

// The orders of a page of summaries; ties go highest id (newest) first in each.
enum class SummaryOrder {
  kEdited,   // highest `edited` first, as text compares (byte by byte)
  kCreated,  // highest `created` first, likewise
  kTitle,    // lowest title first, compared byte by byte with only A to Z lowered
};

// Where a page of summaries goes on: after the note `id`, whose order key was `key` (its
// edited or created text, or its title with A to Z lowered).
struct SummaryCursor {
  std::string_view key;
  int64_t id = 0;
};

struct SessionRow {
  int64_t sessionId = 0;
  std::string_view device;
  bool current = false;  // the session of the token the listing was asked with
};

struct UserRow {
  int64_t id = 0;
  std::string_view username;
  std::string_view created;
  int64_t space = 0;  // as Reader::getSpace gives it
  int64_t notes = 0;  // as Reader::getNoteCount gives it
};

// A note that a search hands over, which may match the query (see Reader::searchNotes). A
// NULL title or content comes as the empty text.
struct SearchCandidateRow {
  int64_t id = 0;
  std::string_view title;
  std::string_view content;
};

template <typename Row>
using RowVisitor = std::function<void(const Row&)>;

enum class ListingStep {
  kQuery,         // the query could not run, or failed before its first row
  kRowScan,       // a row could not be read into its types (a NULL text, say)
  kRowIteration,  // stepping to the next row failed
  kSpace,         // user listing: an account's storage used could not be read
  kNoteCount,     // user listing: an account's note count could not be read
};

// Waits that a listing takes between rows for a caller that writes the rows out as they come
// (a reply sent while it is read, so that its size never has to fit in memory). After each
// row the listing asks wanted(); when it is true the listing awaits wait() before the next
// row, and stops there, reporting ok, when that gives false. The listing's view of the
// database stays the same throughout, so a paused listing is as one read.
class ListingPause {
 public:
  virtual ~ListingPause() = default;
  virtual bool wanted() const = 0;
  virtual Async<bool> wait() = 0;
};

struct ListingOutcome {
  Status status;                                 // ok: every row was handed over
  ListingStep failedStep = ListingStep::kQuery;  // where it failed, when !status.ok()
  // A failure to release the result after the rows; the listing's outcome stands, and the
  // caller only logs this.
  Status closed;
};

// ---- Writes with steps ---------------------------------------------------------------------

enum class NoteCreationStep {
  kBegin,   // the write could not begin
  kSpace,   // the storage used could not be read
  kInsert,  // the note could not be stored
  kCommit,  // the write could not be committed
};

struct NoteCreation {
  Status status;  // ok: the note was created, or the quota refused it (see `refused`)
  NoteCreationStep failedStep = NoteCreationStep::kBegin;  // when !status.ok()
  // The quota test refused the note and nothing was stored. Set also when the commit then
  // failed (failedStep kCommit): the refusal rested on a state that never came to be.
  bool refused = false;
};

enum class AccountDeletionStep {
  kBegin,     // the write could not begin
  kNotes,     // the account's notes could not be deleted
  kUser,      // the account row could not be deleted
  kSessions,  // the account's sessions could not be deleted
  kCommit,    // the write could not be committed
};

struct AccountDeletion {
  Status status;
  AccountDeletionStep failedStep = AccountDeletionStep::kBegin;  // when !status.ok()
};

struct NewAccount {
  std::string_view username;        // as the client gave it
  std::string_view passwordHash;    // the password hash text
  std::string_view legacyPassword;  // the text stored for the legacy login ("nil": none)
  std::string_view created;         // decimal Unix seconds
};

struct AccountCreation {
  Status status;
  // The name is taken: another account's name equals it when lowered, so the store refused
  // it (status then holds the refusal). Two sign-ups of one name at the same moment, on any
  // number of servers, make one account.
  bool nameTaken = false;
};

// One imported note's columns, each stored with its own type: text as text, a double as a
// real, an integer as an integer, null as NULL.
struct ImportedNote {
  Value created;
  Value edited;
  Value title;
  Value content;
};

// A name lowered by Unicode simple case mapping, as checkUsernameTaken lowers it before
// comparing: names equal once lowered belong to one account.
std::string lowerForUniqueness(std::string_view name);

// Whether `used` plus `addedBytes` stays within `quota`; a sum beyond 64 bits does not.
bool fitsQuota(int64_t used, size_t addedBytes, int64_t quota);

// ---- Failed logins -------------------------------------------------------------------------
//
// Failed logins are counted in the database, so that every server sharing it sees the same
// counts at once. An attempt that is let through is counted as under way before its password
// is checked; the check then settles it as failed (recordLoginFailure) or clears its pair
// (clearLoginFailures). An attempt still under way after kLoginCheckMs counts as failed: its
// client hung up, or its server stopped, while its password was being checked. So servers
// checking at the same moment never let more tries through than the limits allow, and a
// client that hangs up has still spent its try.

// How long a login's check may be under way before it counts as failed.
inline constexpr int64_t kLoginCheckMs = 60 * 1000;

struct LoginAttempt {
  std::string_view name;     // the account name as lowered for uniqueness (or its digest)
  std::string_view address;  // the client's address
  int64_t nowMs = 0;         // Unix milliseconds
  int64_t windowMs = 0;      // failures older than this no longer count
  int64_t pairLimit = 0;     // failures of this name from this address that refuse the next
  int64_t addressLimit = 0;  // failures of any name from this address that refuse the next
};

struct LoginAdmission {
  Status status;
  bool admitted = false;  // ok and let through, counted as under way
  int64_t attemptId = 0;  // admitted: the attempt, for recordLoginFailure
  // Not admitted, not refused: checks under way fill a limit, and the attempt may be let
  // through once they are settled; ask again shortly.
  bool busy = false;
  // Refused: the Unix milliseconds at which enough counted failures will have aged out of the
  // window for the next attempt to be let through.
  int64_t retryAtMs = 0;
};

// What an engine reads, in the admission's transaction, to admit a login: failures count
// when settled or when their check has been under way for kLoginCheckMs.
struct LoginCounts {
  int64_t pairBlock = -1;     // the pair's pairLimit-th newest counted failure; -1: fewer
  int64_t addressBlock = -1;  // the address's addressLimit-th newest; -1: fewer
  int64_t pairTotal = 0;      // the pair's rows in the window, failed or under way
  int64_t addressTotal = 0;   // the address's
  // True: let the attempt through and count it. False: `outcome` says refused or busy.
  bool decide(const LoginAttempt& attempt, LoginAdmission* outcome) const;
};

// ---- Reads ---------------------------------------------------------------------------------

// A read view: the lookups and listings of one request. Open it with Store::reader(), run the
// request's reads, and drop it before waiting for anything else (a password hash, a write):
// an engine may hold a connection or a read transaction for it. Every read sees each write
// that completed before the view was opened. The SQLite engine serves a view from one state
// of the database (one read transaction); an engine may instead serve each read from the
// latest state, but each listing always comes from one state, its figures included. Opening
// never fails; a view that could not be opened reports that failure from every operation. A
// view serves one request (no two operations in parallel on it).
class Reader {
 public:
  virtual ~Reader() = default;

  // The session of `token` (sessions are stored by the token's digest, never the token):
  // its own row id and its account's user id. NoRow for an unknown token.
  Async<Status> getSession(std::string_view token, int64_t* sessionId, int64_t* userId);
  // The session with row id `sessionId`: its stored token digest and its account's user id.
  virtual Async<Status> getSessionFromId(int64_t sessionId, std::string* tokenDigest,
                                         int64_t* userId) = 0;
  // The account `id`: created, username and password hash text.
  virtual Async<Status> getUser(int64_t id, UserRecord* out) = 0;
  // The note `id`: creator, created, edited, content and title.
  virtual Async<Status> getNote(int64_t id, NoteRecord* out) = 0;
  // The same note handed to `visit` (only when found) with its texts in the engine's row
  // buffer, valid during the call, for a caller that writes them out at once instead of
  // keeping copies. Outcomes as getNote's. An engine without such a buffer copies (the
  // default).
  virtual Async<Status> viewNote(int64_t id, const std::function<void(const NoteView&)>& visit);
  // Characters of the titles and contents of the account's notes, each text counted up to
  // its first NUL (SQLite's LENGTH); 0 for an account without notes or an unknown id.
  virtual Async<Status> getSpace(int64_t userId, int64_t* out) = 0;
  // The number of the account's notes; 0 when it has none.
  virtual Async<Status> getNoteCount(int64_t userId, int64_t* out) = 0;
  // Lowers `username` by Unicode simple case mapping and looks for an account whose stored
  // name, with only A to Z lowered, equals it. Found: *taken true with the id. No such
  // account: *taken false, ok. Failure: *taken true with the failure.
  Async<Status> checkUsernameTaken(std::string_view username, int64_t* id, bool* taken);
  // The account's legacy password text ("nil" when none is on record).
  virtual Async<Status> getLegacyPassword(int64_t userId, std::string* out) = 0;

  // The account's notes, highest id (newest) first.
  virtual Async<ListingOutcome> listNotes(int64_t userId,
                                          const RowVisitor<NoteTitleRow>& visit) = 0;
  // A page of the account's notes in `order`: at most `limit` of them, those that come after
  // `after` when it is given, each row as exportNotes reads it (the whole content: the caller
  // shortens it). Served from the indexes of each order.
  virtual Async<ListingOutcome> listSummaries(int64_t userId, SummaryOrder order,
                                              const SummaryCursor* after, int64_t limit,
                                              const RowVisitor<NoteExportRow>& visit) = 0;
  // The account's notes with every column, highest `edited` first as text compares; notes of
  // equal `edited` highest id first.
  virtual Async<ListingOutcome> exportNotes(int64_t userId,
                                            const RowVisitor<NoteExportRow>& visit) = 0;
  // The same, pausing between rows when `pause` asks (see ListingPause). An engine that
  // cannot wait in the middle of its rows hands them all over without pausing.
  virtual Async<ListingOutcome> exportNotesPausing(int64_t userId,
                                                   const RowVisitor<NoteExportRow>& visit,
                                                   ListingPause& pause);
  // The account's sessions, highest session id first, each marked whether it is the session
  // of `callerToken`. Never hands out a token or its digest.
  Async<ListingOutcome> listSessions(int64_t userId, std::string_view callerToken,
                                     const RowVisitor<SessionRow>& visit);
  // Up to `count` of the account's notes with ids below `before`, highest id first, among
  // which every such note that holds each of `fragments` (UTF-8, compared ignoring the case of
  // A to Z; none holding a control character, '"' or '\\'; those of three characters or more
  // first, which the engine's trigram index finds) in its title or in its content. Notes that
  // do not may come too, and with no fragments every note of the account comes: the caller
  // tells the matches. Fewer than `count` rows means that no more notes below `before` hold
  // them. `shapes` (asciiWordShapes() of the query: ASCII words in which U+0000 stands for any
  // one character) are held by every match too; an engine may check them as well, or not.
  // Each batch may read a state of its own, as new as the reader's or newer, and the reader
  // may read nothing else once a search has begun: search last.
  virtual Async<ListingOutcome> searchNotes(int64_t userId, std::span<const std::string> fragments,
                                            std::span<const std::string> shapes, int64_t before,
                                            int64_t count,
                                            const RowVisitor<SearchCandidateRow>& visit) = 0;
  // The same, with `runs` too: indexRuns() of every word of the query (see
  // ground/search_words.h), each of which lies in a word of every match. An engine with an
  // index of the notes' words narrows its candidates with them; by default they are not used.
  virtual Async<ListingOutcome> searchNotesByWords(int64_t userId,
                                                   std::span<const std::string> fragments,
                                                   std::span<const std::string> shapes,
                                                   std::span<const std::string> runs,
                                                   int64_t before, int64_t count,
                                                   const RowVisitor<SearchCandidateRow>& visit);
  // Every account, highest id first, with its figures read in the same state as the accounts.
  virtual Async<ListingOutcome> listUsers(const RowVisitor<UserRow>& visit) = 0;

 protected:
  // What each engine implements beneath the shared steps above.

  // The session stored under `tokenDigest`.
  virtual Async<Status> findSession(std::string_view tokenDigest, int64_t* sessionId,
                                    int64_t* userId) = 0;
  // The id of an account whose name, with only A to Z lowered, equals `loweredName` (NoRow:
  // none). Which one, if several match, is not fixed; the name index lets only one exist.
  virtual Async<Status> findUserByLoweredName(std::string_view loweredName, int64_t* id) = 0;
  struct StoredSessionRow {
    int64_t sessionId = 0;
    std::string_view tokenDigest;
    std::string_view device;
  };
  // The account's sessions as stored, highest session id first.
  virtual Async<ListingOutcome> listStoredSessions(int64_t userId,
                                                   const RowVisitor<StoredSessionRow>& visit) = 0;
};

// ---- The engine ----------------------------------------------------------------------------

// A write that completed ok is committed: the caller sees it in its next read view, on any
// connection and any server sharing the database.
class Store {
 public:
  virtual ~Store() = default;

  // A new read view (see Reader).
  virtual Async<std::unique_ptr<Reader>> reader() = 0;

  // Adds the account. A name equal to another account's when lowered is refused with
  // `nameTaken` (the name index decides, so concurrent sign-ups cannot both pass).
  virtual Async<AccountCreation> createAccount(const NewAccount& account) = 0;
  // Stores a new session of the account under the digest of `token`, with `device`.
  Async<Status> openSession(int64_t userId, std::string_view token, std::string_view device);
  // Deletes the session with row id `sessionId`; ok also when there is none.
  virtual Async<Status> removeSession(int64_t sessionId) = 0;
  // Replaces the account's password hash text; the sessions and the legacy password stay.
  virtual Async<Status> setPassword(int64_t userId, std::string_view passwordHash) = 0;
  // Replaces the account's legacy password text.
  virtual Async<Status> setLegacyPassword(int64_t userId, std::string_view legacyPassword) = 0;
  // Deletes the account's notes, its row and all its sessions, as one write: all or nothing.
  virtual Async<AccountDeletion> deleteAccount(int64_t userId) = 0;

  // Creates a note with `title`, empty content, and `created` as both its times, unless the
  // quota refuses it: the storage used (as getSpace counts it) plus the title's bytes must
  // not exceed `quota` (fitsQuota). The test and the insert are one write, so concurrent
  // creations of one account, on any number of servers, never pass the quota together.
  virtual Async<NoteCreation> createNote(int64_t userId, std::string_view title,
                                         std::string_view created, int64_t quota) = 0;
  // Replaces the note's title and content and sets its `edited`; ok also when no note has
  // the id (it may have been removed since it was looked up).
  virtual Async<Status> editNote(int64_t noteId, std::string_view title, std::string_view content,
                                 std::string_view edited) = 0;
  // Deletes the note; ok also when there is none.
  virtual Async<Status> removeNote(int64_t noteId) = 0;
  // Adds the notes to the account in their order (ids rising), as one write: all or nothing.
  // No quota test.
  virtual Async<Status> importNotes(int64_t userId, std::span<const ImportedNote> notes) = 0;

  // Refuses the attempt when the failures within the window reach a limit (of the name with
  // the address, or of the address alone); else counts it as under way and lets it through,
  // unless checks under way fill a limit (busy). The test and the count are one atomic step
  // across every server sharing the database. Rows older than the window are purged.
  virtual Async<LoginAdmission> admitLogin(const LoginAttempt& attempt) = 0;
  // The admitted attempt's password did not match: it counts as failed.
  virtual Async<Status> recordLoginFailure(int64_t attemptId) = 0;
  // The admitted attempt was given up before its password was checked (its client left, the
  // server stops): it does not count.
  virtual Async<Status> forgetLoginAttempt(int64_t attemptId) = 0;
  // A successful login: forgets every attempt of the name from the address.
  virtual Async<Status> clearLoginFailures(std::string_view name, std::string_view address) = 0;

  // A trivial query, for the readiness check: ok when the database answered it.
  virtual Async<Status> ping() = 0;
  // The engine's name ("sqlite", "postgres") and, on PostgreSQL, its connections' figures.
  virtual std::string_view engineName() const = 0;
  virtual PoolFigures poolFigures() const { return {}; }

  // At the stop, while the callers' executors still run: the writes under way finish, those
  // still waiting and any that come later fail ("the server is stopping"). Returns once no
  // operation will resume a caller any more. Blocks.
  virtual void stop() = 0;
  // For the orderly stop, once no request runs any more: closes the engine's idle connections
  // (SQLite then checkpoints its write-ahead log). Blocks; never called while serving.
  virtual Status close() = 0;

 protected:
  // Stores the session row under `tokenDigest`.
  virtual Async<Status> insertSession(int64_t userId, std::string_view tokenDigest,
                                      std::string_view device) = 0;
};

// The process-wide engine, installed once at start-up before anything uses it (see
// storage/sqlite/sqlite_store.h for the SQLite engine).
void installStore(std::unique_ptr<Store> engine);
Store& store();

}  // namespace qm::storage
