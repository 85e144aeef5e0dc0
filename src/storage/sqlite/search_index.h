// The search index of SQLite files: notes_search, an FTS5 table with the trigram tokenizer over
// each note's title and content, kept by triggers on notes (see schema.sql). It stores no
// positions (detail=none), so it answers which notes hold all of some trigrams, and the search
// asks it for those of the fragments' trigrams that narrow it down (matchExpression): a
// superset of the notes holding the fragments, out of which the statement's own check of the
// notes' bytes keeps those that hold the words.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qm::storage::sqlite {

// What the statements below check in each candidate's own bytes, so that few notes besides
// those that match are read out: the query's ASCII word shapes and its fragments. Texts made of
// ASCII alone (a shape, an ASCII fragment) are looked for by LIKE, which ignores the case of A
// to Z itself and so needs no lowered copy of each text (measured: under half the time of
// instr() over lower() for notes of a few KB), and whose '_' stands for the one character, of
// any length in bytes, that a shape leaves open (the long s, say, where the word has an s).
// LIKE stops at a U+0000, so a text that holds one passes, for the matcher to decide. Other
// fragments are looked for by instr() over lower(), byte for byte (LIKE reads texts as UTF-8
// characters, and a stray byte before a character of the fragment would hide it from LIKE,
// not from the matcher); their letters are folded already, their other characters stand for
// themselves. Filter n takes ?(2n+3), a LIKE pattern (likePattern()) or NULL, and ?(2n+4), a
// fragment for instr() or NULL; with both NULL it checks nothing.
inline constexpr size_t kSearchFilters = 8;
#define QM_SEARCH_FILTER(like, text)                                                             \
  " AND (CASE WHEN ?" #like " IS NOT NULL THEN n.title LIKE ?" #like                             \
  " ESCAPE '\\' OR "                                                                             \
  "n.content LIKE ?" #like                                                                       \
  " ESCAPE '\\' OR instr(n.title, char(0)) > 0 OR "                                              \
  "instr(n.content, char(0)) > 0 WHEN ?" #text " IS NOT NULL THEN instr(lower(n.title), ?" #text \
  ") > 0 OR instr(lower(n.content), ?" #text ") > 0 ELSE 1 END)"
#define QM_SEARCH_FILTERS  \
  QM_SEARCH_FILTER(5, 6)   \
  QM_SEARCH_FILTER(7, 8)   \
  QM_SEARCH_FILTER(9, 10)  \
  QM_SEARCH_FILTER(11, 12) \
  QM_SEARCH_FILTER(13, 14) \
  QM_SEARCH_FILTER(15, 16) QM_SEARCH_FILTER(17, 18) QM_SEARCH_FILTER(19, 20)

// The search's candidates: ?1 the MATCH expression, ?2 the account, ?3 the id bound, ?4 the
// count, ?5 to ?20 the filters. Walks the index from the highest id down and stops
// at the count: CROSS JOIN keeps the index first, where the planner would otherwise walk the
// account's notes and ask the index about each.
inline constexpr std::string_view kSearchIndexedSql =
    "SELECT n.id, COALESCE(n.title, ''), COALESCE(n.content, '') FROM notes_search s "
    "CROSS JOIN notes n ON n.id = s.rowid WHERE notes_search MATCH ?1 AND s.rowid < ?3 "
    "AND n.creator = ?2" QM_SEARCH_FILTERS " ORDER BY s.rowid DESC LIMIT ?4";
// Without fragments for the index: the account's notes from the highest id down, the same
// parameters (?1 unused).
inline constexpr std::string_view kSearchScanSql =
    "SELECT n.id, COALESCE(n.title, ''), COALESCE(n.content, '') FROM notes n "
    "WHERE n.creator = ?2 AND n.id < ?3 AND ?1 = ''" QM_SEARCH_FILTERS
    " ORDER BY n.id DESC LIMIT ?4";
#undef QM_SEARCH_FILTERS
#undef QM_SEARCH_FILTER

// The LIKE pattern that finds `text` anywhere in a text: '%', '_' and '\' escaped, and each
// U+0000 (in a word shape) as '_', any one character.
std::string likePattern(std::string_view text);

// Whether `fragment` is all ASCII, so that LIKE finds it where instr() over lower() does.
bool isAscii(std::string_view fragment);

// The fragments of three characters or more, which the index can look for.
std::span<const std::string> indexedFragments(std::span<const std::string> fragments);

// The MATCH expression that finds every note holding all of `fragments` (UTF-8 texts of three
// code points or more, without '"') and some more: some of their trigrams as FTS5 strings, so
// that nothing in them is query syntax, all required. Which ones: by `density` (the share of
// notes holding a trigram, as trigramDensity() gives it), the rarest first and then each that
// narrows the candidates down by more than its own list costs to read, at most 24; any part of
// them finds a superset all the same.
std::string matchExpression(std::span<const std::string> fragments,
                            const std::function<double(std::string_view)>& density);

}  // namespace qm::storage::sqlite
