// The search index of SQLite files: notes_search, an FTS5 table with the trigram tokenizer over
// each note's title and content, kept by triggers on notes (see schema.sql). It stores no
// positions (detail=none), so it answers which notes hold all of some trigrams, and the search
// asks it for the trigrams of each fragment: a superset of the notes holding the fragments, out
// of which the statement's own check of the notes' bytes keeps those that do.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::storage::sqlite {

// Fragments the statements below check in each candidate's own bytes (instr() over lower(),
// which lowers A to Z alone: the fragments' letters are folded already, and their other
// characters stand for themselves), so that only notes holding every fragment are read out;
// an empty one checks nothing.
inline constexpr size_t kSearchFilters = 8;
#define QM_SEARCH_FILTER(n)                                                                  \
  " AND (?" #n " = '' OR instr(lower(n.title), ?" #n ") > 0 OR instr(lower(n.content), ?" #n \
  ") > 0)"
#define QM_SEARCH_FILTERS                                                          \
  QM_SEARCH_FILTER(5)                                                              \
  QM_SEARCH_FILTER(6)                                                              \
  QM_SEARCH_FILTER(7) QM_SEARCH_FILTER(8) QM_SEARCH_FILTER(9) QM_SEARCH_FILTER(10) \
      QM_SEARCH_FILTER(11) QM_SEARCH_FILTER(12)

// The search's candidates: ?1 the MATCH expression, ?2 the account, ?3 the id bound, ?4 the
// count, ?5 to ?12 the fragments to check. Walks the index from the highest id down and stops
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

// The fragments of three characters or more, which the index can look for.
std::span<const std::string> indexedFragments(std::span<const std::string> fragments);

// The MATCH expression that finds every note holding all of `fragments` (UTF-8 texts of three
// code points or more, without '"'): their trigrams as FTS5 strings, so that nothing in them is
// query syntax, all required. At most 24 trigrams are asked for, taken from every fragment in
// turn; any part of them finds a superset all the same.
std::string matchExpression(std::span<const std::string> fragments);

}  // namespace qm::storage::sqlite
