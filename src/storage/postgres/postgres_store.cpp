#include "storage/postgres/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/log.h"
#include "ground/search_words.h"
#include "ground/utf8.h"
#include "storage/export_pacing.h"
#include "storage/postgres/async_connection.h"
#include "storage/postgres/async_pool.h"
#include "storage/postgres/connection.h"
#include "storage/postgres/search_statements.h"
#include "storage/postgres/search_words.h"
#include "storage/postgres/sqlite_text.h"
#include "storage/postgres/word_statistics.h"
#include "storage/store.h"

namespace qm::storage::postgres {
namespace {

// ---- Statements -----------------------------------------------------------------------------
//
// Titles, contents, the times of notes and devices are bytea (any bytes, NUL included);
// names, hashes, digests and the accounts' times are text.

constexpr Statement kBeginRead{"", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"};
constexpr Statement kBegin{"", "BEGIN"};
constexpr Statement kCommit{"", "COMMIT"};

constexpr Statement kFindSession{"qm_find_session",
                                 "SELECT sessionid, id FROM sessions WHERE session = $1 LIMIT 1"};
constexpr Statement kSessionFromId{"qm_session_from_id",
                                   "SELECT session, id FROM sessions WHERE sessionid = $1 LIMIT 1"};
constexpr Statement kGetUser{"qm_get_user",
                             "SELECT created, username, password FROM users WHERE id = $1 LIMIT 1"};
constexpr Statement kGetNote{
    "qm_get_note",
    "SELECT creator, created, edited, content, title FROM notes WHERE id = $1 LIMIT 1"};
constexpr Statement kGetSpace{"qm_get_space",
                              "SELECT COALESCE((SELECT used FROM spaces WHERE creator = $1), 0)"};
constexpr Statement kNoteCount{"qm_note_count", "SELECT COUNT(*) FROM notes WHERE creator = $1"};
// `lowerusername` holds the name with only A to Z lowered (as SQLite's lower() gives it), in
// the C collation: the comparison is of bytes, whatever the database's collation.
constexpr Statement kFindUser{"qm_find_user",
                              "SELECT id FROM users WHERE lowerusername = $1 LIMIT 1"};
constexpr Statement kLegacyPassword{"qm_legacy_password",
                                    "SELECT versionTwoLegacyPassword FROM users WHERE id = $1"};

// The search's statements are planned for their patterns each time: a generic plan, blind to
// them, walks the account's notes computing each one's text form, where the trigram index finds
// an absent word at once.
constexpr Statement kCustomPlans{"", "SET LOCAL plan_cache_mode = force_custom_plan"};

// A run held by more words than this is left to the rechecks: the words index would hand
// over most notes for it.
constexpr size_t kMostRunWords = 64;
// The words index is asked when the notes holding a word of each of its runs (the rarest few)
// are reckoned at most this many; above it, the walk newest first finds matches sooner than
// the index's bitmap of those notes is read (measured: 2,000 gave a p99 of 282 ms for three
// words, 5,000 to 10,000 gave 9 to 15 ms; "before such", 7,364 notes, took 40 ms by the words
// and 18 ms walked).
constexpr double kMostWordCandidates = 5000;
// A run held by a larger share of the notes is not worth its part of the index's bitmap.
constexpr double kMostIntersectedShare = 0.3;

// The walk statement as a walk of notes_creator_id from the highest id down, in this backend
// alone: the planner reckons LIKE ALL rare and would otherwise start parallel workers (a
// Gather over a parallel backward scan, about 20 ms to start) or compile it, for a walk that
// stops within a few hundred notes.
constexpr Statement kWalkNewestFirst{"",
                                     "SELECT set_config('enable_bitmapscan', 'off', true), "
                                     "set_config('enable_seqscan', 'off', true), "
                                     "set_config('max_parallel_workers_per_gather', '0', true), "
                                     "set_config('jit', 'off', true)"};

constexpr Statement kListNotes{"qm_list_notes",
                               "SELECT id, title FROM notes WHERE creator = $1 ORDER BY id DESC"};
// bytea orders byte by byte, then by length: as SQLite orders texts. Ties by id, newest
// first, as on SQLite.
constexpr Statement kExportNotes{"qm_export_notes",
                                 "SELECT id, created, edited, title, content FROM notes "
                                 "WHERE creator = $1 ORDER BY edited DESC, id DESC"};
// The export read through a cursor of the view's transaction, a few rows at a time, so that
// its memory stays within kExportFetchBytes however many notes there are. FETCH takes its count
// only in its text: one statement per count.
constexpr Statement kDeclareExport{"qm_declare_export",
                                   "DECLARE qm_export NO SCROLL CURSOR FOR "
                                   "SELECT id, created, edited, title, content FROM notes "
                                   "WHERE creator = $1 ORDER BY edited DESC, id DESC"};
struct ExportFetch {
  int64_t rows;
  Statement statement;
};
constexpr std::array<ExportFetch, 4> kExportFetches = {{
    {1, {"qm_fetch_export_1", "FETCH FORWARD 1 FROM qm_export"}},
    {8, {"qm_fetch_export_8", "FETCH FORWARD 8 FROM qm_export"}},
    {64, {"qm_fetch_export_64", "FETCH FORWARD 64 FROM qm_export"}},
    {512, {"qm_fetch_export_512", "FETCH FORWARD 512 FROM qm_export"}},
}};
// The rows of one fetch take at most about this much (as the largest row so far foretells).
constexpr uint64_t kExportFetchBytes = 256 * 1024;
// The pages of summaries, each order with its first page and the pages after a cursor, in
// the orders of the indexes notes_creator_*_key, as the SQLite engine pages them (the rest
// of the cursor's key, then the keys beyond it). $1 creator, $2 limit, $3 key, $4 id.
#define QM_SUMMARY_COLUMNS "SELECT id, created, edited, title, content, "
#define QM_SUMMARY_AFTER(key, beyond, keyOrder)                                          \
  "(" QM_SUMMARY_COLUMNS key " AS k FROM notes WHERE creator = $1 AND " key              \
  " = $3 AND id < $4 ORDER BY id DESC LIMIT $2) UNION ALL (" QM_SUMMARY_COLUMNS key      \
  " AS k FROM notes WHERE creator = $1 AND " key " " beyond " $3 ORDER BY " key keyOrder \
  ", id DESC LIMIT $2) ORDER BY k" keyOrder ", id DESC LIMIT $2"
#define QM_SUMMARY_FIRST(key, keyOrder)                                               \
  QM_SUMMARY_COLUMNS key " AS k FROM notes WHERE creator = $1 ORDER BY " key keyOrder \
                         ", id DESC LIMIT $2"
struct SummaryStatements {
  Statement first;
  Statement after;
};
constexpr SummaryStatements kSummaries[] = {
    {{"qm_summaries_edited", QM_SUMMARY_FIRST("edited", " DESC NULLS LAST")},
     {"qm_summaries_edited_after", QM_SUMMARY_AFTER("edited", "<", " DESC NULLS LAST")}},
    {{"qm_summaries_created", QM_SUMMARY_FIRST("created", " DESC NULLS LAST")},
     {"qm_summaries_created_after", QM_SUMMARY_AFTER("created", "<", " DESC NULLS LAST")}},
    {{"qm_summaries_title", QM_SUMMARY_FIRST("ascii_lower(title)", " NULLS FIRST")},
     {"qm_summaries_title_after", QM_SUMMARY_AFTER("ascii_lower(title)", ">", " NULLS FIRST")}},
};
#undef QM_SUMMARY_FIRST
#undef QM_SUMMARY_AFTER
#undef QM_SUMMARY_COLUMNS
constexpr Statement kListSessions{
    "qm_list_sessions",
    "SELECT sessionid, session, device FROM sessions WHERE id = $1 ORDER BY sessionid DESC"};
// Every account with its figures in one statement.
constexpr Statement kListUsers{
    "qm_list_users",
    "SELECT u.id, u.username, u.created, COALESCE(s.used, 0), "
    "(SELECT COUNT(*) FROM notes n WHERE n.creator = u.id) "
    "FROM users u LEFT JOIN spaces s ON s.creator = u.id ORDER BY u.id DESC"};
// The accounts alone, for the listing figure by figure when the statement above fails.
constexpr Statement kListUserRows{"qm_list_user_rows",
                                  "SELECT id, username, created FROM users ORDER BY id DESC"};

constexpr Statement kInsertUser{
    "qm_insert_user",
    "INSERT INTO users (username, lowerusername, password, versionTwoLegacyPassword, created) "
    "VALUES ($1, $2, $3, $4, $5)"};
constexpr Statement kInsertSession{
    "qm_insert_session", "INSERT INTO sessions (session, id, device) VALUES ($1, $2, $3)"};
constexpr Statement kRemoveSession{"qm_remove_session",
                                   "DELETE FROM sessions WHERE sessionid = $1"};
constexpr Statement kSetPassword{"qm_set_password", "UPDATE users SET password = $1 WHERE id = $2"};
constexpr Statement kSetLegacyPassword{
    "qm_set_legacy_password", "UPDATE users SET versionTwoLegacyPassword = $1 WHERE id = $2"};
constexpr Statement kDeleteNotes{"qm_delete_notes", "DELETE FROM notes WHERE creator = $1"};
constexpr Statement kDeleteUser{"qm_delete_user", "DELETE FROM users WHERE id = $1"};
constexpr Statement kDeleteSessions{"qm_delete_sessions", "DELETE FROM sessions WHERE id = $1"};
// Locks the account's use until the creation commits: a creation of the same account on any
// server waits here, and then reads the use this one left.
constexpr Statement kLockSpace{"qm_lock_space",
                               "SELECT used FROM spaces WHERE creator = $1 FOR UPDATE"};
// Inserts only while the use plus the title's bytes ($4) stays within the quota ($5);
// numeric, so no sum overflows.
// With the note's row in notes_search_pending in the same statement (the catch-up writes its
// words after the commit): the note's id when it was stored, no row when the quota refused it.
constexpr Statement kInsertNoteWithinQuota{
    "qm_insert_note_within_quota",
    "WITH note AS (INSERT INTO notes (title, content, creator, created, edited) "
    "SELECT $2::bytea, ''::bytea, $1::bigint, $3::bytea, $3::bytea "
    "WHERE COALESCE((SELECT used FROM spaces WHERE creator = $1::bigint), 0)::numeric "
    "+ $4::numeric <= $5::numeric RETURNING id) "
    "INSERT INTO notes_search_pending (id) SELECT id FROM note RETURNING id"};
constexpr Statement kEditNote{
    "qm_edit_note", "UPDATE notes SET content = $1, title = $2, edited = $3 WHERE id = $4"};
constexpr Statement kRemoveNote{"qm_remove_note", "DELETE FROM notes WHERE id = $1"};
// The whole import in one statement, in array order (so ids rise in that order), with the
// notes' words: $6 holds a line for each note, "POSITION WORD WORD ...", and the k-th lowest
// id stored is the note at position k.
constexpr Statement kImportNotes{
    "qm_import_notes",
    "WITH stored AS (INSERT INTO notes (creator, created, edited, title, content) "
    "SELECT $1::bigint, n.created, n.edited, n.title, n.content "
    "FROM unnest($2::bytea[], $3::bytea[], $4::bytea[], $5::bytea[]) WITH ORDINALITY "
    "AS n(created, edited, title, content, position) ORDER BY n.position RETURNING id), "
    "ranked AS (SELECT id, row_number() OVER (ORDER BY id) AS position FROM stored), "
    "lines AS (SELECT string_to_array(line, ' ') AS w "
    "FROM unnest(string_to_array($6::text, E'\\n')) AS line) "
    "INSERT INTO notes_search_words (id, creator, words) "
    "SELECT r.id, $1::bigint, ARRAY(SELECT v.id FROM search_vocab v "
    "WHERE v.word = ANY(l.w[2:]) ORDER BY v.id) "
    "FROM ranked r JOIN lines l ON l.w[1]::bigint = r.position"};

// Failed logins. Every admission of an address takes the lock of that address for its
// transaction, so that servers admitting attempts of one address take turns: the count each
// reads is the count the others left. The name of an attempt is always counted with its
// address, so one lock covers both keys.
constexpr Statement kLockAddress{"qm_lock_address",
                                 "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))"};
constexpr Statement kPurgeLoginFailures{"qm_purge_login_failures",
                                        "DELETE FROM login_failures WHERE failed <= $1::bigint"};
// The figures of LoginCounts: $1 address, $2 name, $3 and $4 the limits, $5 the time before
// which a check under way counts as failed.
constexpr Statement kLoginCounts{
    "qm_login_counts",
    "SELECT COALESCE((SELECT failed FROM login_failures WHERE address = $1::text AND "
    "name = $2::text AND (NOT pending OR failed <= $5::bigint) ORDER BY failed DESC "
    "LIMIT 1 OFFSET $3::bigint - 1), -1), "
    "COALESCE((SELECT failed FROM login_failures WHERE address = $1::text AND "
    "(NOT pending OR failed <= $5::bigint) ORDER BY failed DESC LIMIT 1 OFFSET $4::bigint - 1), "
    "-1), "
    "(SELECT COUNT(*) FROM login_failures WHERE address = $1::text AND name = $2::text), "
    "(SELECT COUNT(*) FROM login_failures WHERE address = $1::text)"};
constexpr Statement kCountLogin{"qm_count_login",
                                "INSERT INTO login_failures (name, address, failed, pending) "
                                "VALUES ($1, $2, $3, true) RETURNING id"};
constexpr Statement kLoginFailed{"qm_login_failed",
                                 "UPDATE login_failures SET pending = false WHERE id = $1"};
constexpr Statement kPing{"qm_ping", "SELECT 1"};
constexpr Statement kForgetLogin{"qm_forget_login", "DELETE FROM login_failures WHERE id = $1"};
constexpr Statement kClearLoginFailures{
    "qm_clear_login_failures", "DELETE FROM login_failures WHERE address = $1 AND name = $2"};

// ---- Values ---------------------------------------------------------------------------------

// Whether `text` can be a value of a text column: UTF-8 without NUL. No stored name or digest
// is anything else, so a lookup by another text finds nothing (as it does on SQLite).
bool fitsTextColumn(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p == 0) return false;
    const utf8::Sequence sequence = utf8::nextSequence(p, end);
    if (!sequence.valid) return false;
    p += sequence.length;
  }
  return true;
}

// The name as SQLite's lower() gives it: A to Z lowered, every other byte kept.
std::string asciiLower(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// What SQLite stores for a value bound to a TEXT column, as bytes; nullopt: NULL.
std::optional<std::string> storedBytes(const Value& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
  if (const auto* real = std::get_if<double>(&value)) return sqliteRealText(*real);
  if (const auto* integer = std::get_if<int64_t>(&value)) return sqliteIntegerText(*integer);
  return std::nullopt;
}

void appendInt32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A one-dimensional bytea[] in the binary form the server receives arrays in.
std::string byteaArray(std::span<const ImportedNote> notes, Value ImportedNote::*column) {
  constexpr uint32_t kByteaOid = 17;
  std::vector<std::optional<std::string>> elements;
  elements.reserve(notes.size());
  bool hasNull = false;
  for (const ImportedNote& note : notes) {
    elements.push_back(storedBytes(note.*column));
    hasNull = hasNull || !elements.back();
  }
  std::string array;
  appendInt32(array, 1);  // dimensions
  appendInt32(array, hasNull ? 1 : 0);
  appendInt32(array, kByteaOid);
  appendInt32(array, static_cast<uint32_t>(elements.size()));
  appendInt32(array, 1);  // lower bound
  for (const std::optional<std::string>& element : elements) {
    if (!element) {
      appendInt32(array, static_cast<uint32_t>(-1));
      continue;
    }
    appendInt32(array, static_cast<uint32_t>(element->size()));
    array.append(*element);
  }
  return array;
}

// A statement's parameters, made outside the coroutines (GCC 12 cannot keep a braced list
// alive in a coroutine frame).
template <typename... Values>
std::vector<Param> params(Values... values) {
  std::vector<Param> list;
  list.reserve(sizeof...(Values));
  (list.emplace_back(values), ...);
  return list;
}

// ---- Rows -----------------------------------------------------------------------------------

// Reads one row of columns id, created, edited, title and content and hands it to `visit`.
Status handExportRow(const Result& result, int row, const RowVisitor<NoteExportRow>& visit) {
  NoteExportRow note;
  Status read = result.readInt(row, 0, &note.id);
  if (read.ok()) read = result.readBytes(row, 1, &note.created);
  if (read.ok()) read = result.readBytes(row, 2, &note.edited);
  if (read.ok()) read = result.readBytes(row, 3, &note.title);
  if (read.ok()) read = result.readBytes(row, 4, &note.content);
  if (read.ok()) visit(note);
  return read;
}

// One statement's outcome, read on the caller's thread once its round trip is over.
struct Fetched {
  Status status;
  Result result;
};

// The first row of `fetched` read by `read(const Result&)`; NoRow when there is none.
template <typename Read>
Status firstRow(const Fetched& fetched, Read read) {
  if (!fetched.status.ok()) return fetched.status;
  if (fetched.result.rows() == 0) return Status::NoRow();
  return read(fetched.result);
}

// Where a listing whose statement failed failed: producing its rows (a value that could not
// be computed, an error raised while they were made) is a step through the rows, as SQLite
// reports it; anything else (no such table or column, no connection) means the query could not
// run.
ListingStep failedListingStep(const Fetched& fetched) {
  const std::string state = fetched.result.sqlState();
  for (std::string_view rowsFailed : {"22", "2F", "38", "39", "P0"}) {
    if (state.starts_with(rowsFailed)) return ListingStep::kRowIteration;
  }
  return ListingStep::kQuery;
}

// Hands each row to `handRow(result, row, &step)`, which reads it and passes it on, or
// returns the failure and names its step (a row scan unless it says otherwise). All rows
// arrived with the statement, so nothing can fail between them.
template <typename HandRow>
ListingOutcome handRows(const Fetched& fetched, HandRow handRow) {
  ListingOutcome outcome;
  if (!fetched.status.ok()) {
    outcome.status = fetched.status;
    outcome.failedStep = failedListingStep(fetched);
    return outcome;
  }
  for (int row = 0; row < fetched.result.rows(); ++row) {
    ListingStep step = ListingStep::kRowScan;
    if (Status handed = handRow(fetched.result, row, &step); !handed.ok()) {
      outcome.status = std::move(handed);
      outcome.failedStep = step;
      break;
    }
  }
  return outcome;
}

// ---- Operations -----------------------------------------------------------------------------

// Why an operation got no connection: the stop, or every connection busy until its deadline.
Status noConnection(AsyncPool& pool) {
  if (pool.stopping()) return Status::Error("the server is stopping");
  return Status::Error("no connection to PostgreSQL became free within " +
                       secondsText(pool.timeout()));
}

// An operation counted while it runs on `connection`, so that the stop can wait for it. Not
// started (started() false) when there is no connection or the store is stopping: the
// operation then fails without going to the database.
class RunningOperation {
 public:
  RunningOperation(AsyncPool& pool, AsyncConnection* connection,
                   const boost::asio::any_io_executor& executor)
      : pool_(pool),
        connection_(connection),
        started_(connection != nullptr && pool.beginOperation(connection, executor)) {}
  ~RunningOperation() {
    if (started_) pool_.endOperation(connection_);
  }
  RunningOperation(const RunningOperation&) = delete;
  RunningOperation& operator=(const RunningOperation&) = delete;
  bool started() const { return started_; }

 private:
  AsyncPool& pool_;
  AsyncConnection* connection_;
  bool started_;
};

// A write's lease on a connection (none once the store is stopping), given back on every way
// out.
class WriteLease {
 public:
  WriteLease(AsyncPool& pool, AsyncConnection* connection) : pool_(pool), connection_(connection) {}
  ~WriteLease() {
    if (connection_ != nullptr) pool_.give(connection_, AsyncPool::Use::kWrite);
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  AsyncConnection* get() const { return connection_; }
  AsyncConnection& connection() { return *connection_; }

 private:
  AsyncPool& pool_;
  AsyncConnection* connection_;
};

// ---- Catch-up of the search words ------------------------------------------------------------

// How often at most a search asks for a sweep of the pending notes: the server's own writes
// hand their notes to the catch-up themselves, so a sweep is for the notes that other
// programs wrote (and those a failed batch left).
constexpr auto kCatchUpEvery = std::chrono::seconds(2);
// As SQLite's feed: enough notes per transaction that a steady stream of writes costs few
// commits, few enough that one batch stays short.
constexpr int64_t kCatchUpBatch = 256;
// How long a catch-up waits for more writes before a batch smaller than kCatchUpBatch (as
// SQLite's feed does when its writer is idle).
constexpr auto kCatchUpGather = std::chrono::milliseconds(20);

void logCatchUpFailure(const Status& status) {
  log::write("[ERROR] Unknown in the search words' catch-up at", log::secondsColon(),
             status.message());
}

// One batch of the catch-up, in one transaction: the words of the pending notes among `ids`
// ("{ID,ID,...}"), or, when it is empty, of up to kCatchUpBatch pending notes from the lowest
// id up. Rows that another transaction holds (another server's catch-up, an edit) are
// skipped. Whether a batch of the second kind was full (more may wait).
Async<bool> catchUpBatch(AsyncPool& pool, const std::string& ids) {
  const auto deadline = pool.deadline();
  WriteLease lease(pool, co_await pool.take(AsyncPool::Use::kWrite, deadline));
  RunningOperation running(pool, lease.get(), co_await boost::asio::this_coro::executor);
  if (!running.started()) co_return false;
  AsyncConnection& connection = lease.connection();
  const std::array<Param, 2> sweepParams = {int64_t{0}, kCatchUpBatch};
  const std::array<Param, 1> idsOfParams = {std::string_view(ids)};
  const bool sweep = ids.empty();
  const std::array<AsyncConnection::Command, 3> reads = {
      AsyncConnection::Command{kBegin}, AsyncConnection::Command{kWordsWrittenHere},
      sweep ? AsyncConnection::Command{kPendingNotes, sweepParams}
            : AsyncConnection::Command{kPendingNotesOf, idsOfParams}};
  std::array<Result, 3> read;
  size_t failedAt = 0;
  Status status = co_await connection.pipeline(reads, read, &failedAt, deadline);
  PendingWords words;
  if (status.ok()) status = splitPendingNotes(read[2], &words);
  if (!status.ok() || words.rows == 0) {
    connection.endTransactionWithoutWaiting();
    if (!status.ok()) logCatchUpFailure(status);
    co_return false;
  }
  // Awaited outside any conditional: GCC 12 mishandles an await inside one.
  const std::array<Param, 1> vocabularyParams = {std::string_view(words.vocabulary)};
  const std::array<Param, 1> linesParams = {std::string_view(words.lines)};
  const std::array<Param, 1> idsParams = {std::string_view(words.ids)};
  const std::array<AsyncConnection::Command, 4> writes = {
      AsyncConnection::Command{kAddVocabulary, vocabularyParams},
      AsyncConnection::Command{kSetWords, linesParams},
      AsyncConnection::Command{kDropPendingIds, idsParams}, AsyncConnection::Command{kCommit}};
  std::array<Result, 4> written;
  status = co_await connection.pipeline(writes, written, &failedAt, deadline);
  if (!status.ok()) {
    connection.endTransactionWithoutWaiting();
    logCatchUpFailure(status);
    co_return false;
  }
  co_return sweep&& words.rows == kCatchUpBatch;
}

// The catch-up of one store. The server's writes hand it the ids of the notes they marked
// pending, and it writes their words after the writes' own transactions: off the account's
// lock that orders an account's writes, in batches as large as the writes came in meanwhile.
// A search asks it for a sweep of every pending note (those other programs wrote, and those
// a failed batch left), at most every kCatchUpEvery. At most one pass runs at a time. Any
// thread.
class CatchUp : public std::enable_shared_from_this<CatchUp> {
 public:
  explicit CatchUp(AsyncPool& pool) : pool_(pool) {}

  // Note `id` was marked pending by this server's write, which has committed.
  void written(int64_t id, const boost::asio::any_io_executor& executor) {
    {
      std::lock_guard lock(mutex_);
      // Ids beyond the bound (the database away for long, say) are left to the sweep.
      if (ids_.size() < kMostWaitingIds) {
        ids_.push_back(id);
      } else {
        sweep_ = true;
      }
      if (running_) return;
      running_ = true;
    }
    boost::asio::co_spawn(executor, run(shared_from_this()), boost::asio::detached);
  }

  // For searches: a sweep, unless one was asked for within kCatchUpEvery.
  void sweepWhenDue(const boost::asio::any_io_executor& executor) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (lastSweep_ && now - *lastSweep_ < kCatchUpEvery) return;
      lastSweep_ = now;
      sweep_ = true;
      if (running_) return;
      running_ = true;
    }
    boost::asio::co_spawn(executor, run(shared_from_this()), boost::asio::detached);
  }

 private:
  static constexpr size_t kMostWaitingIds = 100000;

  // The next batch's ids ("{ID,...}"), or "" for a sweep; false when nothing is asked for
  // (and the pass ends).
  bool next(std::string* ids) {
    std::lock_guard lock(mutex_);
    if (!ids_.empty()) {
      const size_t take = std::min(ids_.size(), static_cast<size_t>(kCatchUpBatch));
      *ids = "{";
      for (size_t i = 0; i < take; ++i) {
        if (i > 0) ids->push_back(',');
        *ids += std::to_string(ids_[i]);
      }
      ids->push_back('}');
      ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(take));
      return true;
    }
    if (sweep_) {
      sweep_ = false;
      ids->clear();
      return true;
    }
    running_ = false;
    return false;
  }

  void stopped() {
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  bool fewerThanABatch() {
    std::lock_guard lock(mutex_);
    return !sweep_ && ids_.size() < static_cast<size_t>(kCatchUpBatch);
  }

  static Async<void> run(std::shared_ptr<CatchUp> self) {
    std::string ids;
    boost::asio::steady_timer gather(co_await boost::asio::this_coro::executor);
    for (;;) {
      // Writes close together share a batch: a short wait first while fewer than a batch
      // are waiting. Fewer, larger batches leave the database more time for the writes
      // themselves (measured: 8 clients writing notes made batches of 8 notes without it).
      if (self->fewerThanABatch()) {
        gather.expires_after(kCatchUpGather);
        co_await gather.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (self->pool_.stopping()) break;
      if (!self->next(&ids)) co_return;  // next() ended the pass
      // A sweep goes on while its batches are full; a batch of ids is one batch.
      bool more = true;
      while (more && !self->pool_.stopping()) more = co_await catchUpBatch(self->pool_, ids);
    }
    self->stopped();
  }

  AsyncPool& pool_;
  std::mutex mutex_;
  std::vector<int64_t> ids_;  // written and not yet caught up, oldest first
  bool sweep_ = false;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastSweep_;
};

// ---- Reads ----------------------------------------------------------------------------------

class PostgresReader final : public Reader {
 public:
  PostgresReader(AsyncPool& pool, std::shared_ptr<CatchUp> catchUp)
      : pool_(pool), catchUp_(std::move(catchUp)) {}
  ~PostgresReader() override { release(); }
  PostgresReader(const PostgresReader&) = delete;
  PostgresReader& operator=(const PostgresReader&) = delete;

  Async<Status> getSessionFromId(int64_t sessionId, std::string* tokenDigest,
                                 int64_t* userId) override {
    co_return co_await lookUp(
        kSessionFromId, params(sessionId),
        [&](const Result& result) {
          Status read = result.readBytes(0, 0, tokenDigest);
          if (read.ok()) read = result.readInt(0, 1, userId);
          return read;
        },
        [&] {
          tokenDigest->clear();
          *userId = 0;
        });
  }

  Async<Status> getUser(int64_t id, UserRecord* out) override {
    co_return co_await lookUp(
        kGetUser, params(id),
        [&](const Result& result) {
          Status read = result.readBytes(0, 0, &out->created);
          if (read.ok()) read = result.readBytes(0, 1, &out->username);
          if (read.ok()) read = result.readBytes(0, 2, &out->password);
          return read;
        },
        [&] { *out = {}; });
  }

  Async<Status> getNote(int64_t id, NoteRecord* out) override {
    co_return co_await lookUp(
        kGetNote, params(id),
        [&](const Result& result) {
          Status read = result.readInt(0, 0, &out->creator);
          if (read.ok()) read = result.readBytes(0, 1, &out->created);
          if (read.ok()) read = result.readBytes(0, 2, &out->edited);
          if (read.ok()) read = result.readBytes(0, 3, &out->content);
          if (read.ok()) read = result.readBytes(0, 4, &out->title);
          return read;
        },
        [&] { *out = {}; });
  }

  Async<Status> getSpace(int64_t userId, int64_t* out) override {
    co_return co_await readNumber(kGetSpace, params(userId), out);
  }

  Async<Status> getNoteCount(int64_t userId, int64_t* out) override {
    co_return co_await readNumber(kNoteCount, params(userId), out);
  }

  Async<Status> getLegacyPassword(int64_t userId, std::string* out) override {
    co_return co_await lookUp(
        kLegacyPassword, params(userId),
        [&](const Result& result) { return result.readBytes(0, 0, out); }, [&] { out->clear(); });
  }

  Async<ListingOutcome> listNotes(int64_t userId, const RowVisitor<NoteTitleRow>& visit) override {
    Fetched fetched = co_await fetch(kListNotes, params(userId));
    co_return handRows(fetched, [&](const Result& result, int row, ListingStep*) {
      NoteTitleRow note;
      Status read = result.readInt(row, 0, &note.id);
      if (read.ok()) read = result.readBytes(row, 1, &note.title);
      if (read.ok()) visit(note);
      return read;
    });
  }

  Async<ListingOutcome> listSummaries(int64_t userId, SummaryOrder order,
                                      const SummaryCursor* after, int64_t limit,
                                      const RowVisitor<NoteExportRow>& visit) override {
    const SummaryStatements& statements = kSummaries[static_cast<int>(order)];
    // Awaited in statements of their own: GCC 12 mishandles an await inside a conditional.
    std::vector<Param> values = after == nullptr
                                    ? params(userId, limit)
                                    : params(userId, limit, Bytes{after->key}, after->id);
    const Statement& statement = after == nullptr ? statements.first : statements.after;
    Fetched fetched = co_await fetch(statement, std::move(values));
    co_return handRows(fetched, [&](const Result& result, int row, ListingStep*) {
      return handExportRow(result, row, visit);
    });
  }

  Async<ListingOutcome> exportNotes(int64_t userId,
                                    const RowVisitor<NoteExportRow>& visit) override {
    Fetched fetched = co_await fetch(kExportNotes, params(userId));
    co_return handRows(fetched, [&](const Result& result, int row, ListingStep*) {
      return handExportRow(result, row, visit);
    });
  }

  // Streamed from a cursor as the client takes the rows; a client that falls behind gets the
  // rest from a temporary file, and the connection goes back to the pool (see exportPacing).
  Async<ListingOutcome> exportNotesPausing(int64_t userId, const RowVisitor<NoteExportRow>& visit,
                                           ListingPause& pause) override {
    Fetched declared = co_await fetch(kDeclareExport, params(userId));
    if (!declared.status.ok()) {
      ListingOutcome outcome;
      outcome.status = declared.status;
      outcome.failedStep = failedListingStep(declared);
      co_return outcome;
    }
    ExportCursor cursor(*this);
    co_return co_await exportPacing(cursor, "", visit, pause);
  }

  Async<ListingOutcome> searchNotes(int64_t userId, std::span<const std::string> fragments,
                                    std::span<const std::string> /*shapes*/, int64_t before,
                                    int64_t count,
                                    const RowVisitor<SearchCandidateRow>& visit) override {
    const std::vector<std::string> patterns = fragmentPatterns(fragments);
    std::vector<Param> values = params(userId, before, count);
    for (const std::string& pattern : patterns) values.emplace_back(std::string_view(pattern));
    if (!patterns.empty()) {
      Fetched planned = co_await planForPatterns();
      if (!planned.status.ok())
        co_return handRows(planned, [](const Result&, int, ListingStep*) { return Status::Ok(); });
    }
    Fetched fetched = co_await fetch(searchStatement(patterns.size()), std::move(values));
    co_return handCandidates(fetched, visit);
  }

  // The words index first: each run's words from the vocabulary (once per view), then, when
  // the rarest run is reckoned to be held by few notes, the notes holding a word of each of the
  // rarest runs, with the pending ones. Otherwise the trigram statement above, which walks the
  // account's notes newest first and finds common words at once. Either way a superset of the
  // matches, so the answers are the same.
  Async<ListingOutcome> searchNotesByWords(int64_t userId, std::span<const std::string> fragments,
                                           std::span<const std::string> shapes,
                                           std::span<const std::string> runs, int64_t before,
                                           int64_t count,
                                           const RowVisitor<SearchCandidateRow>& visit) override {
    if (runs.empty()) {
      co_return co_await searchNotes(userId, fragments, shapes, before, count, visit);
    }
    if (Fetched planned = co_await planForPatterns(); !planned.status.ok()) {
      co_return handRows(planned, [](const Result&, int, ListingStep*) { return Status::Ok(); });
    }
    if (Fetched looked = co_await lookUpRuns(runs); !looked.status.ok()) {
      co_return handRows(looked, [](const Result&, int, ListingStep*) { return Status::Ok(); });
    }
    // The runs that narrow the candidates down, rarest first, as many as the statement takes;
    // none held by any word: only a pending note can match. The notes holding a word of each
    // are reckoned as if the runs were independent: two runs that most notes hold may still
    // meet in few ("reports dead": 9,620 and 4,094 notes, 418 with both, walked 340 ms).
    std::vector<std::pair<double, const std::vector<int32_t>*>> narrowing;
    const std::vector<int32_t> none;
    const double total = reckonedTotal();
    for (const std::vector<int32_t>& words : runWords_) {
      if (words.empty()) {
        narrowing.assign(1, {0, &none});
        break;
      }
      if (words.size() > kMostRunWords) continue;
      const double notes = reckonNotes(words);
      if (notes <= kMostWordCandidates || notes <= kMostIntersectedShare * total) {
        narrowing.emplace_back(notes, &words);
      }
    }
    std::stable_sort(narrowing.begin(), narrowing.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    narrowing.resize(std::min(narrowing.size(), kMostSearchRuns));
    double candidates = narrowing.empty() ? total : narrowing.front().first;
    for (size_t i = 1; i < narrowing.size() && total > 0; ++i) {
      candidates *= narrowing[i].first / total;
    }
    if (narrowing.empty() || candidates > kMostWordCandidates) {
      // The runs are common and meet in many notes: the account's notes walked newest first
      // hold matches at once, where the planner, which reckons a common fragment rare, reads
      // the trigram index's bitmap whole or every note (measured: "the that" 0.8-1.2 s,
      // walked 1.5 ms).
      if (!walking_) {
        Fetched walk = co_await fetch(kWalkNewestFirst, params());
        if (!walk.status.ok()) {
          co_return handRows(walk, [](const Result&, int, ListingStep*) { return Status::Ok(); });
        }
        walking_ = true;
      }
      const std::vector<std::string> patterns = fragmentPatterns(fragments);
      if (patterns.empty()) {
        co_return co_await searchNotes(userId, fragments, shapes, before, count, visit);
      }
      std::vector<Param> values = params(userId, before, count);
      for (const std::string& pattern : patterns) values.emplace_back(std::string_view(pattern));
      Fetched walked = co_await fetch(walkStatement(patterns.size()), std::move(values));
      co_return handCandidates(walked, visit);
    }
    std::vector<std::string> arrays;
    arrays.reserve(narrowing.size());
    for (const auto& run : narrowing) arrays.push_back(intArray(*run.second));
    const std::vector<std::string> patterns = fragmentPatterns(fragments);
    std::vector<Param> values = params(userId, before, count);
    for (const std::string& array : arrays) values.emplace_back(Bytes{array});
    for (const std::string& pattern : patterns) values.emplace_back(std::string_view(pattern));
    Fetched fetched =
        co_await fetch(wordsStatement(arrays.size(), patterns.size()), std::move(values));
    catchUp_->sweepWhenDue(co_await boost::asio::this_coro::executor);
    co_return handCandidates(fetched, visit);
  }

  Async<ListingOutcome> listUsers(const RowVisitor<UserRow>& visit) override {
    Fetched fetched = co_await fetch(kListUsers, params());
    // A table or column missing: the listing figure by figure tells which figure it takes.
    // Any other failure (a lost connection, say) is the query's: it is not tried again.
    if (!fetched.status.ok() && fetched.result.sqlState().starts_with("42")) {
      co_return co_await listUsersFigureByFigure(visit);
    }
    co_return handRows(fetched, [&](const Result& result, int row, ListingStep*) {
      UserRow user;
      Status read = result.readInt(row, 0, &user.id);
      if (read.ok()) read = result.readBytes(row, 1, &user.username);
      if (read.ok()) read = result.readBytes(row, 2, &user.created);
      if (read.ok()) read = result.readInt(row, 3, &user.space);
      if (read.ok()) read = result.readInt(row, 4, &user.notes);
      if (read.ok()) visit(user);
      return read;
    });
  }

 protected:
  Async<Status> findSession(std::string_view tokenDigest, int64_t* sessionId,
                            int64_t* userId) override {
    auto clear = [&] { *sessionId = *userId = 0; };
    if (!fitsTextColumn(tokenDigest)) {
      clear();
      co_return Status::NoRow();
    }
    co_return co_await lookUp(
        kFindSession, params(tokenDigest),
        [&](const Result& result) {
          Status read = result.readInt(0, 0, sessionId);
          if (read.ok()) read = result.readInt(0, 1, userId);
          return read;
        },
        clear);
  }

  Async<Status> findUserByLoweredName(std::string_view loweredName, int64_t* id) override {
    *id = 0;
    if (!fitsTextColumn(loweredName)) co_return Status::NoRow();
    co_return co_await readNumber(kFindUser, params(loweredName), id);
  }

  Async<ListingOutcome> listStoredSessions(int64_t userId,
                                           const RowVisitor<StoredSessionRow>& visit) override {
    Fetched fetched = co_await fetch(kListSessions, params(userId));
    co_return handRows(fetched, [&](const Result& result, int row, ListingStep*) {
      StoredSessionRow session;
      Status read = result.readInt(row, 0, &session.sessionId);
      if (read.ok()) read = result.readBytes(row, 1, &session.tokenDigest);
      if (read.ok()) read = result.readBytes(row, 2, &session.device);
      if (read.ok()) visit(session);
      return read;
    });
  }

 private:
  // The fragments that the trigram index serves (three characters or more, which come first;
  // the others are left to the caller) as ILIKE patterns, longest first: each candidate is
  // rechecked pattern by pattern, stopping at the first that fails, and a longer fragment is
  // mostly the rarer one (measured: "the moralize" took 1.1 s with "the" checked first, 0.6 s
  // with "moralize" first). The word shapes are not checked: ILIKE over the escape form cannot
  // let one character stand for a character of several bytes.
  static std::vector<std::string> fragmentPatterns(std::span<const std::string> fragments) {
    size_t used = 0;
    while (used < std::min(fragments.size(), kMostSearchFragments) &&
           utf8::codePoints(fragments[used]) >= 3) {
      ++used;
    }
    std::vector<std::string> patterns;
    patterns.reserve(used);
    for (size_t i = 0; i < used; ++i) patterns.push_back(searchPattern(fragments[i]));
    std::stable_sort(
        patterns.begin(), patterns.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return patterns;
  }

  static ListingOutcome handCandidates(const Fetched& fetched,
                                       const RowVisitor<SearchCandidateRow>& visit) {
    return handRows(fetched, [&](const Result& result, int row, ListingStep*) {
      SearchCandidateRow note;
      Status read = result.readInt(row, 0, &note.id);
      if (read.ok()) read = result.readBytes(row, 1, &note.title);
      if (read.ok()) read = result.readBytes(row, 2, &note.content);
      if (read.ok()) visit(note);
      return read;
    });
  }

  // Custom plans for the rest of the view, once.
  Async<Fetched> planForPatterns() {
    if (customPlans_) co_return Fetched();
    Fetched planned = co_await fetch(kCustomPlans, params());
    customPlans_ = planned.status.ok();
    co_return planned;
  }

  // The words of each of `runs` into runWords_, once per view for the same runs; the word
  // statistics too when they are due.
  Async<Fetched> lookUpRuns(std::span<const std::string> runs) {
    std::vector<std::string> patterns;
    std::string key;
    for (const std::string& run : runs) {
      std::string pattern = likePattern(run);
      if (std::find(patterns.begin(), patterns.end(), pattern) != patterns.end()) continue;
      if (patterns.size() == kMostLookedUpRuns) break;
      key += pattern;
      key.push_back(' ');
      patterns.push_back(std::move(pattern));
    }
    if (key == lookedUp_) co_return Fetched();
    const auto now = std::chrono::steady_clock::now();
    if (wordStatisticsDue(now)) {
      Fetched statistics = co_await fetch(kWordStatistics, params());
      if (!statistics.status.ok()) {
        forgoWordStatistics();
        co_return statistics;
      }
      rememberWordStatistics(statistics.result, now);
    }
    std::vector<Param> values;
    for (const std::string& pattern : patterns) values.emplace_back(std::string_view(pattern));
    Fetched looked = co_await fetch(runWordsStatement(patterns.size()), std::move(values));
    if (!looked.status.ok()) co_return looked;
    runWords_.assign(patterns.size(), {});
    for (int row = 0; row < looked.result.rows(); ++row) {
      int64_t place = 0;
      int64_t word = 0;
      looked.status = looked.result.readInt(row, 0, &place);
      if (looked.status.ok()) looked.status = looked.result.readInt(row, 1, &word);
      if (!looked.status.ok()) co_return looked;
      if (place >= 1 && place <= static_cast<int64_t>(patterns.size())) {
        runWords_[static_cast<size_t>(place - 1)].push_back(static_cast<int32_t>(word));
      }
    }
    lookedUp_ = std::move(key);
    co_return looked;
  }

  // The rows of the export's cursor, fetched in the view's transaction.
  class ExportCursor final : public ExportSource {
   public:
    explicit ExportCursor(PostgresReader& reader) : reader_(reader) {}
    Status next(NoteExportRow* row, bool* got, ListingStep* step) override {
      *got = false;
      if (row_ >= fetched_.result.rows()) return Status::Ok();
      *step = ListingStep::kRowScan;
      const Result& result = fetched_.result;
      Status read = result.readInt(row_, 0, &row->id);
      if (read.ok()) read = result.readBytes(row_, 1, &row->created);
      if (read.ok()) read = result.readBytes(row_, 2, &row->edited);
      if (read.ok()) read = result.readBytes(row_, 3, &row->title);
      if (read.ok()) read = result.readBytes(row_, 4, &row->content);
      if (!read.ok()) return read;
      largest_ = std::max<uint64_t>(largest_, row->created.size() + row->edited.size() +
                                                  row->title.size() + row->content.size());
      ++row_;
      *got = true;
      return read;
    }
    Async<Status> refill(bool* ended, ListingStep* step) override {
      // As many rows as fit the budget if each were as large as the largest so far.
      const ExportFetch* chosen = &kExportFetches.front();
      for (const ExportFetch& fetch : kExportFetches) {
        if (largest_ > 0 && static_cast<uint64_t>(fetch.rows) * largest_ <= kExportFetchBytes) {
          chosen = &fetch;
        }
      }
      fetched_ = co_await reader_.fetch(chosen->statement, params());
      row_ = 0;
      *ended = fetched_.status.ok() && fetched_.result.rows() == 0;
      if (!fetched_.status.ok()) *step = failedListingStep(fetched_);
      co_return fetched_.status;
    }
    Async<Status> end() override {
      fetched_ = Fetched();
      reader_.release();  // the transaction's end closes the cursor
      co_return Status::Ok();
    }

   private:
    PostgresReader& reader_;
    Fetched fetched_;
    int row_ = 0;
    uint64_t largest_ = 0;  // bytes of the largest row so far
  };

  // Gives the connection back, ending the view's transaction; a later read takes another.
  void release() {
    if (connection_ == nullptr) return;
    // The transaction's end goes out unanswered; the connection's next user reads the answer.
    connection_->endTransactionWithoutWaiting();
    pool_.give(connection_, AsyncPool::Use::kRead);
    connection_ = nullptr;
    inTransaction_ = false;
    customPlans_ = false;
    walking_ = false;
    lookedUp_.clear();
  }

  // Runs `statement` in the view's transaction on the view's connection. The first
  // statement takes the connection and sends the BEGIN along with it. A statement that fails
  // ends the transaction (it cannot go on), and the next one begins another.
  Async<Fetched> fetch(const Statement& statement, std::vector<Param> params) {
    Fetched fetched;
    const auto deadline = pool_.deadline();
    if (connection_ == nullptr) connection_ = co_await pool_.take(AsyncPool::Use::kRead, deadline);
    RunningOperation running(pool_, connection_, co_await boost::asio::this_coro::executor);
    if (!running.started()) {
      fetched.status = noConnection(pool_);
      co_return fetched;
    }
    AsyncConnection& connection = *connection_;
    if (inTransaction_) {
      fetched.status = co_await connection.run(statement, params, &fetched.result, deadline);
    } else {
      const std::array<AsyncConnection::Command, 2> commands = {
          AsyncConnection::Command{kBeginRead}, AsyncConnection::Command{statement, params}};
      std::array<Result, 2> results;
      size_t failedAt = 0;
      fetched.status = co_await connection.pipeline(commands, results, &failedAt, deadline);
      fetched.result = std::move(results[1]);
    }
    inTransaction_ = connection.inTransaction();
    if (!inTransaction_) customPlans_ = walking_ = false;
    if (!inTransaction_) connection.endTransactionWithoutWaiting();  // a failed one
    co_return fetched;
  }

  // A lookup of one row: `clear` sets what it hands back to zero values, before the statement
  // runs and again on any failure (no row, a failed statement, a column that could not be
  // read), and `read(const Result&)` reads the first row into it.
  template <typename Read, typename Clear>
  Async<Status> lookUp(const Statement& statement, std::vector<Param> values, Read read,
                       Clear clear) {
    clear();
    Fetched fetched = co_await fetch(statement, std::move(values));
    Status status = firstRow(fetched, read);
    if (!status.ok()) clear();
    co_return status;
  }

  // A lookup of one number, the first column of the first row; 0 on any failure.
  Async<Status> readNumber(const Statement& statement, std::vector<Param> values, int64_t* out) {
    co_return co_await lookUp(
        statement, std::move(values),
        [out](const Result& result) { return result.readInt(0, 0, out); }, [out] { *out = 0; });
  }

  // The user listing one figure at a time, each account's after its row: slower, but it
  // fails where the listing of one statement cannot tell, at the account and the figure
  // that could not be read, and it lists whatever can be listed.
  Async<ListingOutcome> listUsersFigureByFigure(const RowVisitor<UserRow>& visit) {
    Fetched fetched = co_await fetch(kListUserRows, params());
    ListingOutcome outcome;
    if (!fetched.status.ok()) {
      outcome.status = fetched.status;
      outcome.failedStep = failedListingStep(fetched);
      co_return outcome;
    }
    for (int row = 0; row < fetched.result.rows(); ++row) {
      UserRow user;
      Status read = fetched.result.readInt(row, 0, &user.id);
      if (read.ok()) read = fetched.result.readBytes(row, 1, &user.username);
      if (read.ok()) read = fetched.result.readBytes(row, 2, &user.created);
      if (!read.ok()) {
        outcome.status = std::move(read);
        outcome.failedStep = ListingStep::kRowScan;
        co_return outcome;
      }
      if (read = co_await getSpace(user.id, &user.space); !read.ok()) {
        outcome.status = std::move(read);
        outcome.failedStep = ListingStep::kSpace;
        co_return outcome;
      }
      if (read = co_await getNoteCount(user.id, &user.notes); !read.ok()) {
        outcome.status = std::move(read);
        outcome.failedStep = ListingStep::kNoteCount;
        co_return outcome;
      }
      visit(user);
    }
    co_return outcome;
  }

  AsyncPool& pool_;
  std::shared_ptr<CatchUp> catchUp_;
  AsyncConnection* connection_ = nullptr;  // taken by the first read
  bool inTransaction_ = false;
  bool customPlans_ = false;                    // set for the view's transaction
  bool walking_ = false;                        // the walk's settings, for the same
  std::string lookedUp_;                        // the runs' patterns of runWords_
  std::vector<std::vector<int32_t>> runWords_;  // the words holding each run
};

// ---- Writes ---------------------------------------------------------------------------------

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, size_t connections, std::chrono::milliseconds timeout)
      : pool_(std::move(url), connections, timeout),
        timeout_(timeout),
        catchUp_(std::make_shared<CatchUp>(pool_)) {}

  Async<std::unique_ptr<Reader>> reader() override {
    co_return std::make_unique<PostgresReader>(pool_, catchUp_);
  }

  Async<AccountCreation> createAccount(const NewAccount& account) override {
    const std::string lowered = asciiLower(account.username);
    AccountCreation outcome;
    Result failed;
    const auto deadline = pool_.deadline();
    WriteLease lease(pool_, co_await pool_.take(AsyncPool::Use::kWrite, deadline));
    RunningOperation running(pool_, lease.get(), co_await boost::asio::this_coro::executor);
    if (!running.started()) {
      outcome.status = noConnection(pool_);
      co_return outcome;
    }
    outcome.status = co_await lease.connection().run(
        kInsertUser,
        params(account.username, std::string_view(lowered), account.passwordHash,
               account.legacyPassword, account.created),
        &failed, deadline);
    // The unique index on lowerusername refuses the second of two sign-ups that passed the
    // name check at the same moment, on this server or another.
    outcome.nameTaken = !outcome.status.ok() && failed.sqlState() == kUniqueViolation;
    co_return outcome;
  }

  Async<Status> removeSession(int64_t sessionId) override {
    co_return co_await writeOne(kRemoveSession, params(sessionId));
  }

  Async<Status> setPassword(int64_t userId, std::string_view passwordHash) override {
    co_return co_await writeOne(kSetPassword, params(passwordHash, userId));
  }

  Async<Status> setLegacyPassword(int64_t userId, std::string_view legacyPassword) override {
    co_return co_await writeOne(kSetLegacyPassword, params(legacyPassword, userId));
  }

  Async<AccountDeletion> deleteAccount(int64_t userId) override {
    static constexpr std::array<AccountDeletionStep, 5> kSteps = {
        AccountDeletionStep::kBegin, AccountDeletionStep::kNotes, AccountDeletionStep::kUser,
        AccountDeletionStep::kSessions, AccountDeletionStep::kCommit};
    const std::array<Param, 1> user = {userId};
    const std::array<AsyncConnection::Command, 5> commands = {
        AsyncConnection::Command{kBegin}, AsyncConnection::Command{kDeleteNotes, user},
        AsyncConnection::Command{kDeleteUser, user},
        // Every session of the account, the one that asked for the deletion included.
        AsyncConnection::Command{kDeleteSessions, user}, AsyncConnection::Command{kCommit}};
    AccountDeletion outcome;
    size_t failedAt = 0;
    outcome.status = co_await transaction(commands, {}, &failedAt);
    outcome.failedStep = kSteps[failedAt];
    co_return outcome;
  }

  Async<NoteCreation> createNote(int64_t userId, std::string_view title, std::string_view created,
                                 int64_t quota) override {
    // The note is stored as pending and its words are written by the catch-up after the
    // commit: writing them here, under the account's lock, cost newnote over half its rate
    // (measured: 1,910/s against 4,650/s without the words, 8 clients on one account).
    static constexpr std::array<NoteCreationStep, 5> kSteps = {
        NoteCreationStep::kBegin, NoteCreationStep::kBegin, NoteCreationStep::kSpace,
        NoteCreationStep::kInsert, NoteCreationStep::kCommit};
    const std::array<Param, 1> lockParams = {userId};
    const std::array<Param, 5> insertParams = {userId, Bytes{title}, Bytes{created},
                                               static_cast<int64_t>(title.size()), quota};
    const std::array<AsyncConnection::Command, 5> commands = {
        AsyncConnection::Command{kBegin}, AsyncConnection::Command{kWordsWrittenHere},
        AsyncConnection::Command{kLockSpace, lockParams},
        AsyncConnection::Command{kInsertNoteWithinQuota, insertParams},
        AsyncConnection::Command{kCommit}};
    std::array<Result, 5> results;
    NoteCreation outcome;
    size_t failedAt = 0;
    const auto executor = co_await boost::asio::this_coro::executor;
    outcome.status = co_await transaction(commands, results, &failedAt);
    if (outcome.status.ok()) {
      outcome.refused = results[3].rows() == 0;
      int64_t id = 0;
      if (!outcome.refused && results[3].readInt(0, 0, &id).ok()) {
        catchUp_->written(id, executor);
      }
    } else {
      outcome.failedStep = kSteps[failedAt];
    }
    co_return outcome;
  }

  Async<Status> editNote(int64_t noteId, std::string_view title, std::string_view content,
                         std::string_view edited) override {
    // The trigger marks the note pending, and the catch-up writes its new words after the
    // commit, as for a new note: until then a search reads the note's text itself.
    const auto executor = co_await boost::asio::this_coro::executor;
    Status status =
        co_await writeOne(kEditNote, params(Bytes{content}, Bytes{title}, Bytes{edited}, noteId));
    if (status.ok()) catchUp_->written(noteId, executor);
    co_return status;
  }

  Async<Status> removeNote(int64_t noteId) override {
    co_return co_await writeOne(kRemoveNote, params(noteId));
  }

  Async<Status> importNotes(int64_t userId, std::span<const ImportedNote> notes) override {
    if (notes.empty()) co_return Status::Ok();
    const std::string created = byteaArray(notes, &ImportedNote::created);
    const std::string edited = byteaArray(notes, &ImportedNote::edited);
    const std::string titles = byteaArray(notes, &ImportedNote::title);
    const std::string contents = byteaArray(notes, &ImportedNote::content);
    std::string vocabulary;
    std::string lines;
    for (size_t i = 0; i < notes.size(); ++i) {
      const std::string words = searchWordsText(storedBytes(notes[i].title).value_or(""),
                                                storedBytes(notes[i].content).value_or(""));
      appendWordsLine(lines, static_cast<int64_t>(i + 1), words);
      if (!vocabulary.empty() && !words.empty()) vocabulary.push_back(' ');
      vocabulary += words;
    }
    // One statement: stored whole or not at all. Storing tens of MB (the search index's
    // trigrams included) takes longer than an ordinary request: the bound grows with the
    // size, for the wait on the account's space row (which another import of the account
    // holds until its commit) too.
    // The words count too: looking each note's words up costs about what storing its text
    // does (measured: 5,000 notes of 1.8 KB took about 14 s with their words, at the edge of
    // the bound the texts alone gave).
    const auto timeout = pool_.timeoutFor(created.size() + edited.size() + titles.size() +
                                          contents.size() + lines.size() + vocabulary.size());
    const std::string lockTimeout = "SET LOCAL lock_timeout = " + std::to_string(timeout.count());
    const std::vector<Param> values = params(userId, Bytes{created}, Bytes{edited}, Bytes{titles},
                                             Bytes{contents}, std::string_view(lines));
    const std::array<Param, 1> vocabularyParams = {std::string_view(vocabulary)};
    const std::array<AsyncConnection::Command, 6> commands = {
        AsyncConnection::Command{kBegin},
        AsyncConnection::Command{Statement{"", lockTimeout}},
        AsyncConnection::Command{kWordsWrittenHere},
        AsyncConnection::Command{kAddVocabulary, vocabularyParams},
        AsyncConnection::Command{kImportNotes, values},
        AsyncConnection::Command{kCommit}};
    size_t failedAt = 0;
    co_return co_await transaction(commands, {}, &failedAt,
                                   std::chrono::steady_clock::now() + timeout);
  }

  // The counts are read under the address's lock, and the attempt is counted before the lock
  // goes with the commit; the read and the count each take a round trip.
  Async<LoginAdmission> admitLogin(const LoginAttempt& attempt) override {
    LoginAdmission outcome;
    const std::array<Param, 1> lockParams = {attempt.address};
    const std::array<Param, 1> purgeParams = {attempt.nowMs - attempt.windowMs};
    const std::array<Param, 5> countParams = {attempt.address, attempt.name, attempt.pairLimit,
                                              attempt.addressLimit, attempt.nowMs - kLoginCheckMs};
    const std::array<AsyncConnection::Command, 4> reads = {
        AsyncConnection::Command{kBegin}, AsyncConnection::Command{kLockAddress, lockParams},
        AsyncConnection::Command{kPurgeLoginFailures, purgeParams},
        AsyncConnection::Command{kLoginCounts, countParams}};
    std::array<Result, 4> results;
    const auto deadline = pool_.deadline();
    WriteLease lease(pool_, co_await pool_.take(AsyncPool::Use::kWrite, deadline));
    RunningOperation running(pool_, lease.get(), co_await boost::asio::this_coro::executor);
    if (!running.started()) co_return LoginAdmission{noConnection(pool_)};
    AsyncConnection& connection = lease.connection();
    size_t failedAt = 0;
    outcome.status = co_await connection.pipeline(reads, results, &failedAt, deadline);
    LoginCounts counts;
    const Result& read = results[3];
    if (outcome.status.ok()) outcome.status = read.readInt(0, 0, &counts.pairBlock);
    if (outcome.status.ok()) outcome.status = read.readInt(0, 1, &counts.addressBlock);
    if (outcome.status.ok()) outcome.status = read.readInt(0, 2, &counts.pairTotal);
    if (outcome.status.ok()) outcome.status = read.readInt(0, 3, &counts.addressTotal);
    if (!outcome.status.ok() || !counts.decide(attempt, &outcome)) {
      connection.endTransactionWithoutWaiting();
      if (!outcome.status.ok()) co_return LoginAdmission{std::move(outcome.status)};
      co_return outcome;
    }
    const std::array<Param, 3> countedParams = {attempt.name, attempt.address, attempt.nowMs};
    const std::array<AsyncConnection::Command, 2> count = {
        AsyncConnection::Command{kCountLogin, countedParams}, AsyncConnection::Command{kCommit}};
    std::array<Result, 2> counted;
    outcome.status = co_await connection.pipeline(count, counted, &failedAt, deadline);
    if (outcome.status.ok()) outcome.status = counted[0].readInt(0, 0, &outcome.attemptId);
    if (!outcome.status.ok()) {
      connection.endTransactionWithoutWaiting();
      co_return LoginAdmission{std::move(outcome.status)};
    }
    outcome.admitted = true;
    co_return outcome;
  }

  Async<Status> recordLoginFailure(int64_t attemptId) override {
    co_return co_await writeOne(kLoginFailed, params(attemptId));
  }

  Async<Status> forgetLoginAttempt(int64_t attemptId) override {
    co_return co_await writeOne(kForgetLogin, params(attemptId));
  }

  Async<Status> clearLoginFailures(std::string_view name, std::string_view address) override {
    co_return co_await writeOne(kClearLoginFailures, params(address, name));
  }

  // On a read's lease, so that the writes' share of the connections does not hold it up.
  Async<Status> ping() override {
    const auto deadline = pool_.deadline();
    AsyncConnection* connection = co_await pool_.take(AsyncPool::Use::kRead, deadline);
    Status answered = noConnection(pool_);
    {
      RunningOperation running(pool_, connection, co_await boost::asio::this_coro::executor);
      if (running.started()) answered = co_await connection->run(kPing, {}, nullptr, deadline);
    }
    if (connection != nullptr) pool_.give(connection, AsyncPool::Use::kRead);
    co_return answered;
  }
  std::string_view engineName() const override { return "postgres"; }
  PoolFigures poolFigures() const override { return pool_.figures(); }

  // The operations under way get their timeout to finish.
  void stop() override { pool_.stop(timeout_); }

  Status close() override {
    pool_.closeIdle();
    return Status::Ok();
  }

 protected:
  Async<Status> insertSession(int64_t userId, std::string_view tokenDigest,
                              std::string_view device) override {
    co_return co_await writeOne(kInsertSession, params(tokenDigest, userId, Bytes{device}));
  }

 private:
  Async<Status> writeOne(const Statement& statement, std::vector<Param> params) {
    const auto deadline = pool_.deadline();
    WriteLease lease(pool_, co_await pool_.take(AsyncPool::Use::kWrite, deadline));
    RunningOperation running(pool_, lease.get(), co_await boost::asio::this_coro::executor);
    if (!running.started()) co_return noConnection(pool_);
    const auto started = std::chrono::steady_clock::now();
    Status written = co_await lease.connection().run(statement, params, nullptr, deadline);
    countWrite(written, started);
    co_return written;
  }

  // What the metrics show of a write transaction: a batch of one write.
  static void countWrite(const Status& outcome, std::chrono::steady_clock::time_point started) {
    WriteFigures& figures = writeFigures();
    figures.batches.fetch_add(1, std::memory_order_relaxed);
    figures.batchSize.observe(1);
    figures.commitNanoseconds.observe(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()));
    if (!outcome.ok()) figures.failedWrites.fetch_add(1, std::memory_order_relaxed);
  }

  // Runs the commands of a transaction (BEGIN ... COMMIT) as one pipeline. A failure leaves
  // the transaction failed; its ROLLBACK goes out unanswered, like a read view's end.
  Async<Status> transaction(
      std::span<const AsyncConnection::Command> commands, std::span<Result> results,
      size_t* failedAt,
      std::optional<std::chrono::steady_clock::time_point> ownDeadline = std::nullopt) {
    std::vector<Result> own;
    if (results.empty()) {
      own.resize(commands.size());
      results = own;
    }
    *failedAt = 0;
    const auto deadline = ownDeadline.value_or(pool_.deadline());
    WriteLease lease(pool_, co_await pool_.take(AsyncPool::Use::kWrite, deadline));
    RunningOperation running(pool_, lease.get(), co_await boost::asio::this_coro::executor);
    if (!running.started()) co_return noConnection(pool_);
    const auto started = std::chrono::steady_clock::now();
    Status status = co_await lease.connection().pipeline(commands, results, failedAt, deadline);
    if (!status.ok()) lease.connection().endTransactionWithoutWaiting();
    countWrite(status, started);
    co_return status;
  }

  AsyncPool pool_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<CatchUp> catchUp_;
};

}  // namespace

std::unique_ptr<Store> makeStore(std::string url, size_t connections,
                                 std::chrono::milliseconds timeout) {
  return std::make_unique<PostgresStore>(std::move(url), connections, timeout);
}

void install(std::string url, size_t connections, std::chrono::milliseconds timeout) {
  installStore(makeStore(std::move(url), connections, timeout));
}

}  // namespace qm::storage::postgres
