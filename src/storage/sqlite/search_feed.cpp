#include "storage/sqlite/search_feed.h"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/search_words.h"
#include "ground/text_fold.h"
#include "storage/sqlite/connection.h"

namespace qm::storage::sqlite {
namespace {

// A bound on the memory: all is forgotten at once when it is reached, which costs only the
// statements that find the words stored already.
constexpr size_t kMostKnownWords = size_t{1} << 20;

struct KnownVocabulary {
  std::mutex mutex;
  std::unordered_set<std::string> words;
};

// Never destroyed, like the trigram densities: a feed may still run while the process exits.
KnownVocabulary& known() {
  static KnownVocabulary* const kept = new KnownVocabulary();
  return *kept;
}

bool isKnown(const std::string& word) {
  KnownVocabulary& vocabulary = known();
  std::lock_guard lock(vocabulary.mutex);
  return vocabulary.words.contains(word);
}

// A note as the feed reads it: its current texts, or the old ones the indexes hold.
struct FedNote {
  int64_t id = 0;
  bool indexed = false;  // pending: the indexes hold the old texts
  bool exists = false;   // pending: the note is still there, at or below the mark
  std::string oldWords;
  std::string words;
};

Status addWords(Connection& connection, int64_t id, const std::string& words,
                VocabularyAdditions* added) {
  if (words.empty()) return Status::Ok();
  Status status =
      connection.exec("INSERT INTO notes_words (rowid, words) VALUES (?, ?)", {id, words});
  size_t at = 0;
  while (status.ok() && at < words.size()) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(at, end - at);
    at = end + 1;
    if (added->contains(word) || isKnown(word)) continue;
    status = connection.exec("INSERT OR IGNORE INTO search_vocab (word) VALUES (?)",
                             {std::string_view(word)});
    added->insert(std::move(word));
  }
  return status;
}

// A contentless index takes a row out by the very tokens it went in with.
Status removeWords(Connection& connection, int64_t id, const std::string& words) {
  if (words.empty()) return Status::Ok();
  return connection.exec(
      "INSERT INTO notes_words (notes_words, rowid, words) VALUES ('delete', ?, ?)",
      {id, std::string_view(words)});
}

// The pending changes, by id, with the words of their old and current texts, while the texts
// come to less than the byte limit.
Status readPending(Connection& connection, const FeedLimits& limits, bool words,
                   std::vector<FedNote>* out, int64_t* bytes) {
  Rows rows;
  Status status = connection.query(
      "SELECT p.id, p.indexed, n.id IS NOT NULL AND p.id <= s.indexed_through, "
      "COALESCE(p.old_title, ''), COALESCE(p.old_content, ''), COALESCE(n.title, ''), "
      "COALESCE(n.content, '') FROM notes_search_pending p CROSS JOIN search_state s "
      "LEFT JOIN notes n ON n.id = p.id ORDER BY p.id LIMIT ?",
      {limits.notes}, &rows);
  if (!status.ok()) return status;
  while (status.ok() && *bytes < limits.bytes && rows.next()) {
    FedNote note;
    int64_t indexed = 0;
    int64_t exists = 0;
    std::string_view texts[4];
    status = rows.readInt(0, &note.id);
    if (status.ok()) status = rows.readInt(1, &indexed);
    if (status.ok()) status = rows.readInt(2, &exists);
    for (int column = 0; column < 4 && status.ok(); ++column) {
      status = rows.readText(3 + column, &texts[column]);
    }
    if (!status.ok()) break;
    note.indexed = indexed != 0;
    note.exists = exists != 0;
    if (words && note.indexed) note.oldWords = searchWordsText(texts[0], texts[1]);
    if (words && note.exists) note.words = searchWordsText(texts[2], texts[3]);
    *bytes +=
        static_cast<int64_t>(texts[0].size() + texts[1].size() + texts[2].size() + texts[3].size());
    out->push_back(std::move(note));
  }
  if (status.ok()) status = rows.iterationStatus();
  Status closed = rows.close();
  return status.ok() ? closed : status;
}

// The notes with ids in (after, through], by id, at most `count` of them and, after the first,
// while their texts come to less than `byteLimit`.
Status readNotes(Connection& connection, int64_t after, int64_t through, int64_t count,
                 int64_t byteLimit, bool words, std::vector<FedNote>* out, int64_t* bytes) {
  Rows rows;
  Status status = connection.query(
      "SELECT id, COALESCE(title, ''), COALESCE(content, '') FROM notes WHERE id > ? AND "
      "id <= ? ORDER BY id LIMIT ?",
      {after, through, count}, &rows);
  if (!status.ok()) return status;
  while (status.ok() && (out->empty() || *bytes < byteLimit) && rows.next()) {
    FedNote note;
    std::string_view title;
    std::string_view content;
    status = rows.readInt(0, &note.id);
    if (status.ok()) status = rows.readText(1, &title);
    if (status.ok()) status = rows.readText(2, &content);
    if (!status.ok()) break;
    note.exists = true;
    if (words) note.words = searchWordsText(title, content);
    *bytes += static_cast<int64_t>(title.size() + content.size());
    out->push_back(std::move(note));
  }
  if (status.ok()) status = rows.iterationStatus();
  Status closed = rows.close();
  return status.ok() ? closed : status;
}

}  // namespace

Status feedSearch(Connection& connection, const FeedLimits& limits, bool words,
                  VocabularyAdditions* added, FeedOutcome* outcome) {
  *outcome = {};
  int64_t mark = 0;
  Status status = connection.queryRow("SELECT indexed_through FROM search_state", {},
                                      [&](const Rows& row) { return row.readInt(0, &mark); });
  if (!status.ok()) return status;
  // The texts are read first, all of them, and written after: no statement reads while
  // another one writes to the same connection.
  std::vector<FedNote> pending;
  int64_t bytes = 0;
  status = readPending(connection, limits, words, &pending, &bytes);
  for (const FedNote& note : pending) {
    if (!status.ok()) break;
    if (note.indexed) {
      status = connection.exec(
          "INSERT INTO notes_search (notes_search, rowid, title, content) SELECT 'delete', id, "
          "json_quote(old_title), json_quote(old_content) FROM notes_search_pending WHERE id = ?",
          {note.id});
      if (status.ok() && words) status = removeWords(connection, note.id, note.oldWords);
    }
    // A note above the mark goes in with the others there.
    if (status.ok() && note.exists) {
      status = connection.exec(
          "INSERT INTO notes_search (rowid, title, content) SELECT id, json_quote(title), "
          "json_quote(content) FROM notes WHERE id = ?",
          {note.id});
      if (status.ok() && words) status = addWords(connection, note.id, note.words, added);
    }
    if (status.ok()) {
      status = connection.exec("DELETE FROM notes_search_pending WHERE id = ?", {note.id});
    }
  }
  if (!status.ok()) return status;
  const int64_t room = limits.notes - static_cast<int64_t>(pending.size());
  outcome->notes = static_cast<int64_t>(pending.size());
  outcome->more = room <= 0 || bytes >= limits.bytes;
  if (outcome->more) return Status::Ok();
  std::vector<FedNote> above;
  status = readNotes(connection, mark, INT64_MAX, room + 1, limits.bytes, words, &above, &bytes);
  if (!status.ok()) return status;
  // One note more than there is room for was asked for, to tell whether any is left.
  if (static_cast<int64_t>(above.size()) > room) {
    above.pop_back();
    outcome->more = true;
  } else if (bytes >= limits.bytes) {
    outcome->more = true;
  }
  if (above.empty()) return Status::Ok();
  const int64_t through = above.back().id;
  const std::string unicode = unicodeVersion();
  status = connection.exec(
      "INSERT INTO notes_search (rowid, title, content) SELECT id, json_quote(title), "
      "json_quote(content) FROM notes WHERE id > ? AND id <= ? ORDER BY id",
      {mark, through});
  for (const FedNote& note : above) {
    if (!status.ok() || !words) break;
    status = addWords(connection, note.id, note.words, added);
  }
  if (status.ok()) {
    // The first words of a new file name the Unicode version they were folded by.
    status = connection.exec(
        "UPDATE search_state SET indexed_through = ?1, unicode = CASE WHEN unicode = '' THEN ?2 "
        "ELSE unicode END",
        {through, std::string_view(unicode)});
  }
  outcome->notes += static_cast<int64_t>(above.size());
  return status;
}

Status fillWords(Connection& connection, int64_t after, int64_t through,
                 VocabularyAdditions* added) {
  std::vector<FedNote> notes;
  int64_t bytes = 0;
  Status status = readNotes(connection, after, through, INT64_MAX, INT64_MAX, true, &notes, &bytes);
  for (const FedNote& note : notes) {
    if (!status.ok()) break;
    status = addWords(connection, note.id, note.words, added);
  }
  return status;
}

void rememberVocabulary(VocabularyAdditions&& added) {
  KnownVocabulary& vocabulary = known();
  std::lock_guard lock(vocabulary.mutex);
  if (vocabulary.words.size() + added.size() > kMostKnownWords) vocabulary.words.clear();
  vocabulary.words.merge(added);
}

void forgetVocabulary() {
  KnownVocabulary& vocabulary = known();
  std::lock_guard lock(vocabulary.mutex);
  vocabulary.words.clear();
}

}  // namespace qm::storage::sqlite
