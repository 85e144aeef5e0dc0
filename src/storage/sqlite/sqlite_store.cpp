#include "storage/sqlite/sqlite_store.h"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/export_rows.h"
#include "storage/sqlite/log_gap.h"
#include "storage/sqlite/lookups.h"
#include "storage/sqlite/search_index.h"
#include "storage/sqlite/search_threads.h"
#include "storage/sqlite/snapshot.h"
#include "storage/sqlite/trigram_densities.h"
#include "storage/sqlite/writer.h"
#include "storage/store.h"

namespace qm::storage::sqlite {
namespace {

// Steps through the rows of `sql`, handing each to `handRow`, which reads it and passes it
// on, or returns the failure and names its step (a row scan unless it says otherwise). The
// result is closed on every way out after the query ran.
template <typename HandRow>
ListingOutcome stepThrough(Snapshot& snapshot, std::string_view sql,
                           std::initializer_list<Param> params, HandRow handRow) {
  ListingOutcome outcome;
  Rows rows;
  if (Status queried = snapshot.query(sql, params, &rows); !queried.ok()) {
    outcome.status = std::move(queried);
    outcome.failedStep = ListingStep::kQuery;
    return outcome;
  }
  while (rows.next()) {
    ListingStep step = ListingStep::kRowScan;
    if (Status handed = handRow(rows, &step); !handed.ok()) {
      outcome.status = std::move(handed);
      outcome.failedStep = step;
      break;
    }
  }
  if (outcome.status.ok() && !rows.iterationStatus().ok()) {
    outcome.status = rows.iterationStatus();
    outcome.failedStep = ListingStep::kRowIteration;
  }
  outcome.closed = rows.close();
  return outcome;
}

// The pages of summaries, each order with its first page and the pages after a cursor. The
// keys are those of the indexes notes_creator_*_key: a time as its text (an imported number
// too, as it would read), a title with A to Z lowered. A NULL key sorts after every other in
// the descending orders and before them in the title's, as PostgreSQL is told to. A page
// after a cursor is the rest of the cursor's key, then the keys beyond it: two seeks in the
// index, however many notes share a key. ?1 creator, ?2 limit, ?3 key, ?4 id.
#define QM_SUMMARY_COLUMNS "SELECT id, created, edited, title, content, "
#define QM_SUMMARY_AFTER(key, beyond, keyOrder)                                                   \
  "SELECT * FROM (" QM_SUMMARY_COLUMNS key " AS k FROM notes WHERE creator = ?1 AND " key         \
  " = ?3 AND id < ?4 ORDER BY id DESC LIMIT ?2) UNION ALL SELECT * FROM (" QM_SUMMARY_COLUMNS key \
  " AS k FROM notes WHERE creator = ?1 AND " key " " beyond " ?3 ORDER BY " key keyOrder          \
  ", id DESC LIMIT ?2) ORDER BY k" keyOrder ", id DESC LIMIT ?2"
#define QM_SUMMARY_FIRST(key, keyOrder)                                               \
  QM_SUMMARY_COLUMNS key " AS k FROM notes WHERE creator = ?1 ORDER BY " key keyOrder \
                         ", id DESC LIMIT ?2"
struct SummarySql {
  std::string_view first;
  std::string_view after;
};
constexpr SummarySql kSummarySql[] = {
    {QM_SUMMARY_FIRST("CAST(edited AS TEXT)", " DESC"),
     QM_SUMMARY_AFTER("CAST(edited AS TEXT)", "<", " DESC")},
    {QM_SUMMARY_FIRST("CAST(created AS TEXT)", " DESC"),
     QM_SUMMARY_AFTER("CAST(created AS TEXT)", "<", " DESC")},
    {QM_SUMMARY_FIRST("lower(title)", ""), QM_SUMMARY_AFTER("lower(title)", ">", "")},
};
#undef QM_SUMMARY_FIRST
#undef QM_SUMMARY_AFTER
#undef QM_SUMMARY_COLUMNS

// Reads one exported row and hands it to `visit`.
Status handExportRow(const Rows& rows, const RowVisitor<NoteExportRow>& visit) {
  NoteExportRow row;
  Status read = readExportRow(rows, &row);
  if (read.ok()) visit(row);
  return read;
}

class SqliteReader final : public Reader {
 public:
  SqliteReader() : snapshot_(processDatabase()) {}

  Async<Status> getSessionFromId(int64_t sessionId, std::string* tokenDigest,
                                 int64_t* userId) override {
    co_return sqlite::getSessionFromId(snapshot_, sessionId, tokenDigest, userId);
  }
  Async<Status> getUser(int64_t id, UserRecord* out) override {
    co_return sqlite::getUser(snapshot_, id, out);
  }
  Async<Status> getNote(int64_t id, NoteRecord* out) override {
    co_return sqlite::getNote(snapshot_, id, out);
  }
  Async<Status> viewNote(int64_t id, const std::function<void(const NoteView&)>& visit) override {
    co_return sqlite::viewNote(snapshot_, id, visit);
  }
  Async<Status> getSpace(int64_t userId, int64_t* out) override {
    co_return sqlite::getSpace(snapshot_, userId, out);
  }
  Async<Status> getNoteCount(int64_t userId, int64_t* out) override {
    co_return sqlite::getNoteCount(snapshot_, userId, out);
  }
  Async<Status> getLegacyPassword(int64_t userId, std::string* out) override {
    co_return sqlite::getLegacyPassword(snapshot_, userId, out);
  }

  Async<ListingOutcome> listNotes(int64_t userId, const RowVisitor<NoteTitleRow>& visit) override {
    co_return stepThrough(snapshot_,
                          "SELECT id, title FROM notes WHERE creator = ? ORDER BY id DESC",
                          {userId}, [&](const Rows& rows, ListingStep*) {
                            NoteTitleRow row;
                            Status read = rows.readInt(0, &row.id);
                            if (read.ok()) read = rows.readText(1, &row.title);
                            // A row is visited only once all its columns were read. It is a local
                            // of this lambda, so a visitor that wants to keep it copies it.
                            if (read.ok()) visit(row);
                            return read;
                          });
  }

  Async<ListingOutcome> listSummaries(int64_t userId, SummaryOrder order,
                                      const SummaryCursor* after, int64_t limit,
                                      const RowVisitor<NoteExportRow>& visit) override {
    const SummarySql& sql = kSummarySql[static_cast<int>(order)];
    const auto hand = [&](const Rows& rows, ListingStep*) { return handExportRow(rows, visit); };
    if (after == nullptr) co_return stepThrough(snapshot_, sql.first, {userId, limit}, hand);
    co_return stepThrough(snapshot_, sql.after, {userId, limit, after->key, after->id}, hand);
  }

  Async<ListingOutcome> exportNotes(int64_t userId,
                                    const RowVisitor<NoteExportRow>& visit) override {
    co_return stepThrough(snapshot_, kExportSql, {userId}, [&](const Rows& rows, ListingStep*) {
      return handExportRow(rows, visit);
    });
  }

  Async<ListingOutcome> exportNotesPausing(int64_t userId, const RowVisitor<NoteExportRow>& visit,
                                           ListingPause& pause) override {
    co_return co_await exportRowsPausing(snapshot_, userId, visit, pause);
  }

  Async<ListingOutcome> searchNotes(int64_t userId, std::span<const std::string> fragments,
                                    std::span<const std::string> shapes, int64_t before,
                                    int64_t count,
                                    const RowVisitor<SearchCandidateRow>& visit) override {
    co_return co_await searchNotesByWords(userId, fragments, shapes, {}, before, count, visit);
  }

  // A search may read and match thousands of notes, so it runs on the search threads, on a
  // read view of its own there (as new as this request's, or newer): the I/O thread serves its
  // other connections meanwhile. A search the stop dropped before it began fails.
  Async<ListingOutcome> searchNotesByWords(int64_t userId, std::span<const std::string> fragments,
                                           std::span<const std::string> shapes,
                                           std::span<const std::string> runs, int64_t before,
                                           int64_t count,
                                           const RowVisitor<SearchCandidateRow>& visit) override {
    // The request's own view has done its part (the session): ended now, it does not hold
    // the log's checkpoints back while the search waits its turn and runs.
    snapshot_.end();
    ListingOutcome outcome;
    try {
      outcome = co_await searchThreads().run([&] {
        // A log that searches keep from starting over gets a gap first (log_gap.h).
        awaitLogGap(processDatabase());
        const SearchReading reading;
        Snapshot snapshot(processDatabase());
        return searchOn(snapshot, userId, fragments, shapes, runs, before, count, visit);
      });
    } catch (const boost::system::system_error& failure) {
      if (failure.code() != boost::asio::error::shut_down) throw;
      outcome.status = Status::Error("the server is stopping");
    }
    co_return outcome;
  }

  // The figures of each account are read while the accounts' rows are open, in the same read
  // transaction: one state of the database, one read lock, however many accounts there are.
  Async<ListingOutcome> listUsers(const RowVisitor<UserRow>& visit) override {
    co_return stepThrough(
        snapshot_, "SELECT id, username, created FROM users ORDER BY id DESC", {},
        [&](const Rows& rows, ListingStep* step) {
          UserRow row;
          Status read = rows.readInt(0, &row.id);
          if (read.ok()) read = rows.readText(1, &row.username);
          if (read.ok()) read = rows.readText(2, &row.created);
          if (!read.ok()) return read;
          // The figures run as further statements on the same snapshot while `rows` stays open. A
          // failure here names its own step in place of the row scan and ends the whole listing,
          // not just this account.
          if (read = sqlite::getSpace(snapshot_, row.id, &row.space); !read.ok()) {
            *step = ListingStep::kSpace;
            return read;
          }
          if (read = sqlite::getNoteCount(snapshot_, row.id, &row.notes); !read.ok()) {
            *step = ListingStep::kNoteCount;
            return read;
          }
          visit(row);
          return read;
        });
  }

 protected:
  Async<Status> findSession(std::string_view tokenDigest, int64_t* sessionId,
                            int64_t* userId) override {
    co_return sqlite::findSession(snapshot_, tokenDigest, sessionId, userId);
  }
  Async<Status> findUserByLoweredName(std::string_view loweredName, int64_t* id) override {
    co_return sqlite::findUserByLoweredName(snapshot_, loweredName, id);
  }
  Async<ListingOutcome> listStoredSessions(int64_t userId,
                                           const RowVisitor<StoredSessionRow>& visit) override {
    co_return stepThrough(
        snapshot_,
        "SELECT sessionid, session, device FROM sessions WHERE id = ? ORDER BY sessionid DESC",
        {userId}, [&](const Rows& rows, ListingStep*) {
          StoredSessionRow row;
          Status read = rows.readInt(0, &row.sessionId);
          if (read.ok()) read = rows.readText(1, &row.tokenDigest);
          if (read.ok()) read = rows.readText(2, &row.device);
          if (read.ok()) visit(row);
          return read;
        });
  }

 private:
  // One batch of candidates on `snapshot`, on a search thread (see searchNotesByWords).
  ListingOutcome searchOn(Snapshot& snapshot, int64_t userId,
                          std::span<const std::string> fragments,
                          std::span<const std::string> shapes, std::span<const std::string> runs,
                          int64_t before, int64_t count,
                          const RowVisitor<SearchCandidateRow>& visit) {
    KnownRuns known;
    auto handRow = [&](const Rows& rows, ListingStep*) {
      SearchCandidateRow row;
      Status read = rows.readInt(0, &row.id);
      if (read.ok()) read = rows.readText(1, &row.title);
      if (read.ok()) read = rows.readText(2, &row.content);
      if (read.ok()) visit(row);
      return read;
    };
    // The filters (search_index.h): each word shape by LIKE, then each fragment that no shape
    // holds already, by LIKE when it is ASCII, else by instr().
    std::array<std::string, kSearchFilters> patterns;
    std::array<Param, 2 * kSearchFilters> filters;
    filters.fill(nullptr);
    size_t used = 0;
    for (const std::string& shape : shapes) {
      if (used == kSearchFilters) break;
      patterns[used] = likePattern(shape);
      filters[2 * used] = std::string_view(patterns[used]);
      ++used;
    }
    for (const std::string& fragment : fragments) {
      if (used == kSearchFilters) break;
      const auto holds = [&](const std::string& shape) {
        return shape.find(fragment) != std::string::npos;
      };
      if (std::ranges::any_of(shapes, holds)) continue;
      if (isAscii(fragment)) {
        patterns[used] = likePattern(fragment);
        filters[2 * used] = std::string_view(patterns[used]);
      } else {
        filters[2 * used + 1] = std::string_view(fragment);
      }
      ++used;
    }
    const std::span<const std::string> indexed = indexedFragments(fragments);
    std::string expression;
    std::string_view sql = indexed.empty() ? kSearchScanSql : kSearchIndexedSql;
    // The words holding each run, where few do; a run that none holds leaves only the notes
    // the indexes do not hold yet.
    std::vector<const std::vector<std::string>*> runWords;
    bool unmatched = false;
    for (const std::string& run : runs) {
      const std::vector<std::string>* words = nullptr;
      if (ListingOutcome looked = lookUpRun(snapshot, run, &known, &words); !looked.status.ok())
        return looked;
      if (words->empty()) {
        unmatched = true;
        break;
      }
      const auto same = [&](const std::vector<std::string>* other) { return other == words; };
      if (words->size() <= kMostRunWords && std::ranges::none_of(runWords, same)) {
        runWords.push_back(words);
      }
    }
    if (unmatched) {
      sql = kSearchUnindexedSql;
    } else if (!runWords.empty()) {
      sql = kSearchWordsSql;
      expression = wordsExpression(runWords);
    } else if (!indexed.empty()) {
      int64_t newest = 0;
      if (Status read = snapshot.queryRow("SELECT COALESCE(MAX(id), 0) FROM notes", {},
                                          [&](const Rows& row) { return row.readInt(0, &newest); });
          !read.ok()) {
        newest = 0;
      }
      expression = matchExpression(indexed, [&](std::string_view trigram) {
        return trigramDensity(snapshot, trigram, newest);
      });
    }
    return stepThrough(snapshot, sql,
                       {std::string_view(expression),
                        userId,
                        before,
                        count,
                        filters[0],
                        filters[1],
                        filters[2],
                        filters[3],
                        filters[4],
                        filters[5],
                        filters[6],
                        filters[7],
                        filters[8],
                        filters[9],
                        filters[10],
                        filters[11],
                        filters[12],
                        filters[13],
                        filters[14],
                        filters[15]},
                       handRow);
  }

  // The runs of one batch looked up so far, with the words holding each; in a list, so that
  // the words' addresses stay put.
  using KnownRuns = std::list<std::pair<std::string, std::vector<std::string>>>;

  // The vocabulary's words holding `run` (kRunWordsSql), looked up once per batch of
  // candidates (each batch reads on a snapshot of its own) and kept in `known`.
  static ListingOutcome lookUpRun(Snapshot& snapshot, const std::string& run, KnownRuns* known,
                                  const std::vector<std::string>** words) {
    for (const auto& [seen, held] : *known) {
      if (seen == run) {
        *words = &held;
        return {};
      }
    }
    std::vector<std::string> held;
    const std::string trigrams = runTrigrams(run);
    ListingOutcome looked =
        stepThrough(snapshot, kRunWordsSql, {std::string_view(trigrams), std::string_view(run)},
                    [&](const Rows& rows, ListingStep*) {
                      std::string word;
                      Status read = rows.readText(0, &word);
                      if (read.ok()) held.push_back(std::move(word));
                      return read;
                    });
    if (looked.status.ok()) {
      known->emplace_back(run, std::move(held));
      *words = &known->back().second;
    }
    return looked;
  }

  Snapshot snapshot_;
};

// The unique index on lower(username) refuses the second of two sign-ups that passed the
// name check at the same moment.
bool isUniqueViolation(const Status& status) {
  // SQLite puts the column or index after this phrase, so the text is searched instead of compared
  // whole. A violation of another unique constraint matches too.
  return status.message().find("UNIQUE constraint failed") != std::string::npos;
}

// One statement, run on the writer thread. The values are kept with the work; texts they view
// stay alive while the caller awaits.
template <typename... Values>
Async<Status> writeOne(std::string_view sql, Values... values) {
  return onWriter([sql, values...] { return processDatabase().exec(sql, {Param(values)...}); });
}

// The figures that decide a login's admission (see LoginCounts): ?1 address, ?2 name, ?3 and
// ?4 the limits, ?5 the time before which a check under way counts as failed.
constexpr std::string_view kLoginCountsSql =
    "SELECT COALESCE((SELECT failed FROM login_failures WHERE address = ?1 AND name = ?2 "
    "AND (pending = 0 OR failed <= ?5) ORDER BY failed DESC LIMIT 1 OFFSET ?3 - 1), -1), "
    "COALESCE((SELECT failed FROM login_failures WHERE address = ?1 "
    "AND (pending = 0 OR failed <= ?5) ORDER BY failed DESC LIMIT 1 OFFSET ?4 - 1), -1), "
    "(SELECT COUNT(*) FROM login_failures WHERE address = ?1 AND name = ?2), "
    "(SELECT COUNT(*) FROM login_failures WHERE address = ?1)";

class SqliteStore final : public Store {
 public:
  Async<std::unique_ptr<Reader>> reader() override { co_return std::make_unique<SqliteReader>(); }

  Async<AccountCreation> createAccount(const NewAccount& account) override {
    AccountCreation outcome;
    outcome.status = co_await writeOne(
        "INSERT INTO users (username, password, versionTwoLegacyPassword, created) VALUES (?, ?, "
        "?, ?)",
        account.username, account.passwordHash, account.legacyPassword, account.created);
    // Failures of other kinds leave nameTaken false, so the caller can tell a taken name from a
    // database error.
    outcome.nameTaken = isUniqueViolation(outcome.status);
    co_return outcome;
  }

  // A session id that matches no row is still a success: the statement changes 0 rows, and that
  // count is not asked for. The single-statement updates and deletes below behave the same way.
  Async<Status> removeSession(int64_t sessionId) override {
    return writeOne("DELETE FROM sessions WHERE sessionid = ?", sessionId);
  }

  Async<Status> setPassword(int64_t userId, std::string_view passwordHash) override {
    return writeOne("UPDATE users SET password = ? WHERE id = ?", passwordHash, userId);
  }

  Async<Status> setLegacyPassword(int64_t userId, std::string_view legacyPassword) override {
    return writeOne("UPDATE users SET versionTwoLegacyPassword = ? WHERE id = ?", legacyPassword,
                    userId);
  }

  // One transaction, so a failure part-way leaves the account whole instead of half deleted.
  Async<AccountDeletion> deleteAccount(int64_t userId) override {
    struct Deletion {
      AccountDeletionStep step;
      std::string_view sql;
    };
    static constexpr Deletion kDeletions[] = {
        {AccountDeletionStep::kNotes, "DELETE FROM notes WHERE creator = ?"},
        {AccountDeletionStep::kUser, "DELETE FROM users WHERE id = ?"},
        // Every session of the account, the one that asked for the deletion included.
        {AccountDeletionStep::kSessions, "DELETE FROM sessions WHERE id = ?"},
    };
    AccountDeletion outcome;
    outcome.status = co_await onWriter([&] {
      outcome.failedStep = AccountDeletionStep::kBegin;
      return processDatabase().transaction([&](Connection& connection) {
        for (const Deletion& deletion : kDeletions) {
          outcome.failedStep = deletion.step;
          if (Status step = connection.exec(deletion.sql, {userId}); !step.ok()) return step;
        }
        outcome.failedStep = AccountDeletionStep::kCommit;
        return Status::Ok();
      });
    });
    co_return outcome;
  }

  // The quota test and the insert share one immediate transaction, so parallel creations of
  // one account cannot all pass the test against the same storage used.
  Async<NoteCreation> createNote(int64_t userId, std::string_view title, std::string_view created,
                                 int64_t quota) override {
    NoteCreation outcome;
    outcome.status = co_await onWriter([&] {
      outcome.failedStep = NoteCreationStep::kBegin;
      outcome.refused = false;
      return processDatabase().transaction([&](Connection& connection) {
        outcome.failedStep = NoteCreationStep::kSpace;
        int64_t used = 0;
        // On the creation's own connection, so it sees the state the insert commits into.
        if (Status step = sqlite::getSpace(connection, userId, &used); !step.ok()) return step;
        if (!fitsQuota(used, title.size(), quota)) {
          outcome.refused = true;
          outcome.failedStep = NoteCreationStep::kCommit;
          return Status::Ok();
        }
        outcome.failedStep = NoteCreationStep::kInsert;
        Status inserted = connection.exec(
            "INSERT INTO notes (title, content, creator, created, edited) VALUES (?, ?, ?, ?, ?)",
            {title, std::string_view(""), userId, created, created});
        if (inserted.ok()) outcome.failedStep = NoteCreationStep::kCommit;
        return inserted;
      });
    });
    co_return outcome;
  }

  Async<Status> editNote(int64_t noteId, std::string_view title, std::string_view content,
                         std::string_view edited) override {
    // The values follow the placeholders in the SQL, content before title, and not the order of
    // the parameters.
    return writeOne("UPDATE notes SET content = ?, title = ?, edited = ? WHERE id = ?", content,
                    title, edited, noteId);
  }

  Async<Status> removeNote(int64_t noteId) override {
    return writeOne("DELETE FROM notes WHERE id = ?", noteId);
  }

  // One transaction: the import is stored whole or not at all. Its notes go into the search
  // indexes right after it.
  Async<Status> importNotes(int64_t userId, std::span<const ImportedNote> notes) override {
    co_return co_await onWriter([&] {
      detail::feedSearchAfterBatch();
      return processDatabase().transaction([&](Connection& connection) {
        for (const ImportedNote& note : notes) {
          Status inserted = connection.exec(
              "INSERT INTO notes (creator, created, edited, title, content) VALUES (?, ?, ?, ?, ?)",
              {userId, note.created, note.edited, note.title, note.content});
          if (!inserted.ok()) return inserted;
        }
        return Status::Ok();
      });
    });
  }

  // On the writer thread, in the writer's batch: the test and the count are one write
  // transaction, which every process on the file takes in turn.
  Async<LoginAdmission> admitLogin(const LoginAttempt& attempt) override {
    LoginAdmission outcome;
    outcome.status = co_await onWriter([&] {
      outcome = {};
      return processDatabase().transaction([&](Connection& connection) {
        if (Status purged = connection.exec("DELETE FROM login_failures WHERE failed <= ?",
                                            {attempt.nowMs - attempt.windowMs});
            !purged.ok()) {
          return purged;
        }
        LoginCounts counts;
        Status read = connection.queryRow(kLoginCountsSql,
                                          {attempt.address, attempt.name, attempt.pairLimit,
                                           attempt.addressLimit, attempt.nowMs - kLoginCheckMs},
                                          [&](const Rows& rows) {
                                            Status column = rows.readInt(0, &counts.pairBlock);
                                            if (column.ok())
                                              column = rows.readInt(1, &counts.addressBlock);
                                            if (column.ok())
                                              column = rows.readInt(2, &counts.pairTotal);
                                            if (column.ok())
                                              column = rows.readInt(3, &counts.addressTotal);
                                            return column;
                                          });
        if (!read.ok()) return read;
        if (!counts.decide(attempt, &outcome)) return Status::Ok();
        Status counted = connection.queryRow(
            "INSERT INTO login_failures (name, address, failed, pending) VALUES (?, ?, ?, 1) "
            "RETURNING id",
            {attempt.name, attempt.address, attempt.nowMs},
            [&](const Rows& rows) { return rows.readInt(0, &outcome.attemptId); });
        outcome.admitted = counted.ok();
        return counted;
      });
    });
    if (!outcome.status.ok()) outcome = {std::move(outcome.status)};
    co_return outcome;
  }

  Async<Status> recordLoginFailure(int64_t attemptId) override {
    return writeOne("UPDATE login_failures SET pending = 0 WHERE id = ?", attemptId);
  }

  Async<Status> forgetLoginAttempt(int64_t attemptId) override {
    return writeOne("DELETE FROM login_failures WHERE id = ?", attemptId);
  }

  Async<Status> clearLoginFailures(std::string_view name, std::string_view address) override {
    return writeOne("DELETE FROM login_failures WHERE address = ? AND name = ?", address, name);
  }

  // A read of the file on this thread, as every read runs.
  Async<Status> ping() override {
    Snapshot snapshot(processDatabase());
    co_return snapshot.queryRow("SELECT 1", {}, [](const Rows&) { return Status::Ok(); });
  }
  std::string_view engineName() const override { return "sqlite"; }

  void stop() override {
    searchThreads().stop();
    stopWriter();
  }
  Status close() override { return processDatabase().closeIdle(); }

 protected:
  Async<Status> insertSession(int64_t userId, std::string_view tokenDigest,
                              std::string_view device) override {
    return writeOne("INSERT INTO sessions (session, id, device) VALUES (?, ?, ?)", tokenDigest,
                    userId, device);
  }
};

}  // namespace

void install(std::string path) {
  initProcessDatabase(std::move(path));
  installStore(std::make_unique<SqliteStore>());
}

}  // namespace qm::storage::sqlite
