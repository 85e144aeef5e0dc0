// The statements that keep the search's words on PostgreSQL (notes_search_words, search_vocab,
// notes_search_pending; see schema-postgres.sql) and the texts they take. A note's words go to
// the database as searchWordsText(): the words joined by single spaces, since no word holds a
// space. Constant; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ground/status.h"
#include "storage/postgres/connection.h"

namespace qm::storage::postgres {

// For a transaction that writes its notes' words, or their pending rows, itself: the trigger
// then leaves its notes out of notes_search_pending. And no sequential scans in it: every statement
// of such a transaction is served by an index, but the vocabulary grows within it, faster than its
// statistics, and the planner would look a note's words up by reading the whole vocabulary
// (measured: an import of 5,000 notes ran over a minute instead of a second).
inline constexpr Statement kWordsWrittenHere{
    "",
    "SELECT set_config('quillmere.search_words', 'written', true), "
    "set_config('enable_seqscan', 'off', true)"};

// Adds the words of $1 (words joined by spaces) that the vocabulary lacks. Words already there
// are left out before the insert, so they take no number from the identity. Run before the
// statements that look the words up, as a statement of its own: in READ COMMITTED each
// statement sees what others committed before it, so a word that another transaction added
// meanwhile is seen by the next statement.
extern const Statement kAddVocabulary;

// Writes the words of each line of $1 (lines apart by "\n", each "ID WORD WORD ...") as the
// words row of note ID, replacing any. Notes that are gone are left out.
extern const Statement kSetWords;

// Up to $2 pending notes with ids above $1, lowest first, their pending rows and notes locked
// for this transaction (rows another transaction holds are skipped: several servers share the
// work): id, title, content.
extern const Statement kPendingNotes;

// The same for the pending notes among $1 ('{ID,ID,...}'): looked up one by one, where the
// walk from the lowest id reads past every row the catch-ups deleted since the last vacuum
// (measured: 3 ms a batch while 8 clients wrote notes).
extern const Statement kPendingNotesOf;

// Removes the notes of $1 ('{ID,ID,...}') from the pending notes.
extern const Statement kDropPendingIds;

// What the statements above need to write the words of the rows of kPendingNotes.
struct PendingWords {
  int rows = 0;
  int64_t lastId = 0;
  std::string vocabulary;  // for kAddVocabulary
  std::string lines;       // for kSetWords
  std::string ids;         // for kDropPendingIds
};
Status splitPendingNotes(const Result& pending, PendingWords* out);

// A line of kSetWords: `key` then `words` (searchWordsText()), a space apart.
void appendWordsLine(std::string& lines, int64_t key, std::string_view words);

}  // namespace qm::storage::postgres
