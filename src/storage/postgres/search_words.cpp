#include "storage/postgres/search_words.h"

#include "ground/search_words.h"

namespace qm::storage::postgres {

// Sorted, so that two transactions adding common words take their locks in one order.
const Statement kAddVocabulary{
    "qm_add_vocabulary",
    "INSERT INTO search_vocab (word) "
    "SELECT DISTINCT w FROM unnest(string_to_array($1::text, ' ')) AS w "
    "WHERE w <> '' AND NOT EXISTS (SELECT 1 FROM search_vocab v WHERE v.word = w) "
    "ORDER BY w ON CONFLICT (word) DO NOTHING"};

const Statement kSetWords{
    "qm_set_words",
    "INSERT INTO notes_search_words (id, creator, words) "
    "SELECT n.id, n.creator, ARRAY(SELECT v.id FROM search_vocab v "
    "WHERE v.word = ANY(l.w[2:]) ORDER BY v.id) "
    "FROM (SELECT string_to_array(line, ' ') AS w "
    "FROM unnest(string_to_array($1::text, E'\\n')) AS line) AS l "
    "JOIN notes n ON n.id = l.w[1]::bigint "
    "ON CONFLICT (id) DO UPDATE SET creator = excluded.creator, words = excluded.words"};

// The bound on both sides: a merge join would otherwise read the notes from the lowest id up
// for every batch. The notes are locked too, so that an edit waits until these words are
// written (and then marks the note pending again); a note being edited is left to the next
// turn.
const Statement kPendingNotes{
    "qm_pending_notes",
    "SELECT p.id, COALESCE(n.title, ''::bytea), COALESCE(n.content, ''::bytea) "
    "FROM notes_search_pending p JOIN notes n ON n.id = p.id "
    "WHERE p.id > $1::bigint AND n.id > $1::bigint "
    "ORDER BY p.id LIMIT $2::bigint FOR UPDATE OF p SKIP LOCKED FOR SHARE OF n SKIP LOCKED"};

const Statement kPendingNotesOf{
    "qm_pending_notes_of",
    "SELECT p.id, COALESCE(n.title, ''::bytea), COALESCE(n.content, ''::bytea) "
    "FROM notes_search_pending p JOIN notes n ON n.id = p.id "
    "WHERE p.id = ANY($1::text::bigint[]) AND n.id = ANY($1::text::bigint[]) "
    "ORDER BY p.id FOR UPDATE OF p SKIP LOCKED FOR SHARE OF n SKIP LOCKED"};

const Statement kDropPendingIds{
    "qm_drop_pending_ids", "DELETE FROM notes_search_pending WHERE id = ANY($1::text::bigint[])"};

Status splitPendingNotes(const Result& pending, PendingWords* out) {
  *out = PendingWords();
  out->ids = "{";
  for (int row = 0; row < pending.rows(); ++row) {
    int64_t id = 0;
    std::string_view title;
    std::string_view content;
    Status read = pending.readInt(row, 0, &id);
    if (read.ok()) read = pending.readBytes(row, 1, &title);
    if (read.ok()) read = pending.readBytes(row, 2, &content);
    if (!read.ok()) return read;
    const std::string words = searchWordsText(title, content);
    appendWordsLine(out->lines, id, words);
    if (!out->vocabulary.empty() && !words.empty()) out->vocabulary.push_back(' ');
    out->vocabulary += words;
    if (row > 0) out->ids.push_back(',');
    out->ids += std::to_string(id);
    out->lastId = id;
    ++out->rows;
  }
  out->ids.push_back('}');
  return Status::Ok();
}

void appendWordsLine(std::string& lines, int64_t key, std::string_view words) {
  if (!lines.empty()) lines.push_back('\n');
  lines += std::to_string(key);
  if (!words.empty()) {
    lines.push_back(' ');
    lines += words;
  }
}

}  // namespace qm::storage::postgres
