#include "storage/postgres/search_words_build.h"

#include <string>

#include "ground/log.h"
#include "ground/text_fold.h"
#include "storage/postgres/pool.h"
#include "storage/postgres/schema_parts.h"
#include "storage/postgres/search_words.h"

namespace qm::storage::postgres {
namespace {

constexpr int64_t kBatch = 256;
constexpr int64_t kProgressEvery = 10000;

Status readNumber(Connection& connection, std::string_view sql, int64_t* out) {
  Result result;
  Status status = connection.execute(sql, &result);
  if (status.ok()) status = result.readInt(0, 0, out);
  return status;
}

Status readText(Connection& connection, std::string_view sql, std::string* out) {
  Result result;
  Status status = connection.execute(sql, &result);
  if (status.ok()) status = result.readBytes(0, 0, out);
  return status;
}

// The SQL text of `text`: a literal with its quotes doubled.
std::string literal(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace

Status writePendingWords(Connection& connection, int64_t* written) {
  *written = 0;
  int64_t total = 0;
  // Tables filled in this transaction have no statistics yet: the planner would reckon every
  // statement dear and compile it first (measured: a quarter of a second each), and would look
  // the words up by reading the whole vocabulary for each note (4 ms a note at 20,000 words),
  // where every statement here is served by an index.
  Status status = connection.execute("SET LOCAL jit = off; SET LOCAL enable_seqscan = off");
  if (status.ok())
    status = connection.execute(
        "DELETE FROM notes_search_pending p WHERE NOT EXISTS "
        "(SELECT 1 FROM notes n WHERE n.id = p.id)");
  if (status.ok())
    status = readNumber(connection, "SELECT count(*) FROM notes_search_pending", &total);
  if (!status.ok() || total == 0) return status;
  // Notes copied or queued in this same transaction have no statistics either: without them
  // the planner joins the batches to the notes by scanning them (measured: 4 ms a note).
  if (total > kBatch) status = connection.execute("ANALYZE notes, notes_search_pending");
  if (!status.ok()) return status;
  int64_t after = 0;
  for (;;) {
    Result pending;
    if (status = connection.run(kPendingNotes, {after, kBatch}, &pending); !status.ok()) {
      return status;
    }
    PendingWords words;
    if (status = splitPendingNotes(pending, &words); !status.ok()) return status;
    if (words.rows == 0) return Status::Ok();
    status = connection.run(kAddVocabulary, {std::string_view(words.vocabulary)});
    if (status.ok()) status = connection.run(kSetWords, {std::string_view(words.lines)});
    if (status.ok()) status = connection.run(kDropPendingIds, {std::string_view(words.ids)});
    if (!status.ok()) return status;
    const int64_t before = *written;
    *written += words.rows;
    if (*written / kProgressEvery > before / kProgressEvery) {
      log::write(
          "[INFO] Search words: " + std::to_string(*written / kProgressEvery * kProgressEvery) +
          " of " + std::to_string(total) + " notes");
    }
    after = words.lastId;
  }
}

Status completeSearchWords() {
  return pool().runHere([](Connection& connection) {
    bool lacksNotes = true;
    Status status = connection.queryBool(
        "SELECT to_regclass('notes') IS NULL OR to_regclass('notes_search_trgm') IS NULL",
        &lacksNotes);
    if (!status.ok() || lacksNotes) return status;
    int64_t written = 0;
    status = connection.transaction([&]() -> Status {
      // One server does it; any other starting now serves meanwhile (its searches read the
      // pending notes until then) instead of waiting past its timeout.
      bool locked = false;
      Status done = connection.queryBool(
          "SELECT pg_try_advisory_xact_lock(hashtextextended('quillmere search words', 0))",
          &locked);
      if (!done.ok()) return done;
      if (!locked) {
        log::write("[INFO] Another server is writing the search words: this one serves meanwhile");
        return Status::Ok();
      }
      bool lacking = false;
      done = connection.queryBool("SELECT to_regclass('search_state') IS NULL", &lacking);
      if (!done.ok()) return done;
      const std::string current = unicodeVersion();
      std::string closing;
      if (lacking) {
        const std::string_view part = schemaPart("search words");
        if (part.empty()) return Status::Error("the built-in schema has no search words part");
        int64_t notes = 0;
        if (done = readNumber(connection, "SELECT count(*) FROM notes", &notes); !done.ok()) {
          return done;
        }
        log::write("[INFO] Adding the search words to the database, once, for " +
                   std::to_string(notes) + " notes: a large one takes a while");
        if (done = connection.execute(part); !done.ok()) return done;
        closing = "[INFO] Added the search words to the database: ";
      }
      std::string recorded;
      if (done = readText(connection, "SELECT unicode FROM search_state", &recorded); !done.ok()) {
        return done;
      }
      if (!recorded.empty() && recorded != current) {
        log::write(
            "[INFO] Splitting every note into search words again: they were split under "
            "Unicode " +
            recorded + ", this server splits under Unicode " + current);
        done = connection.execute(
            "TRUNCATE notes_search_words, search_vocab RESTART IDENTITY; "
            "INSERT INTO notes_search_pending (id) SELECT id FROM notes ON CONFLICT DO NOTHING");
        if (!done.ok()) return done;
        closing = "[INFO] Split the notes into search words again: ";
      }
      if (recorded != current) {
        done = connection.execute("UPDATE search_state SET unicode = " + literal(current));
        if (!done.ok()) return done;
      }
      if (done = writePendingWords(connection, &written); !done.ok()) return done;
      if (closing.empty() && written > 0)
        closing = "[INFO] Wrote the search words of the notes pending at the start: ";
      if (!closing.empty()) log::write(closing + std::to_string(written) + " notes");
      return Status::Ok();
    });
    // The search reckons its candidates from the column's statistics: fresh ones now, rather
    // than at autovacuum's next turn.
    if (status.ok() && written > 0) status = connection.execute("ANALYZE notes_search_words");
    return status;
  });
}

}  // namespace qm::storage::postgres
