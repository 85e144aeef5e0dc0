// The search index of SQLite files: notes_search, an FTS5 table with the trigram tokenizer over
// each note's title and content, kept by triggers on notes (see schema.sql). It stores no
// positions (detail=none), so it answers which notes hold all of some trigrams, and the search
// asks it for every trigram of each fragment: a superset of the notes holding the fragments.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::storage::sqlite {

// The search's candidates: ?1 the MATCH expression, ?2 the account, ?3 the id bound, ?4 the
// count. Walks the index from the highest id down and stops at the count.
inline constexpr std::string_view kSearchIndexedSql =
    "SELECT n.id, COALESCE(n.title, ''), COALESCE(n.content, '') FROM notes_search s "
    "JOIN notes n ON n.id = s.rowid WHERE notes_search MATCH ?1 AND s.rowid < ?3 "
    "AND n.creator = ?2 ORDER BY s.rowid DESC LIMIT ?4";
// Without fragments: the account's notes from the highest id down.
inline constexpr std::string_view kSearchScanSql =
    "SELECT id, COALESCE(title, ''), COALESCE(content, '') FROM notes WHERE creator = ?1 "
    "AND id < ?2 ORDER BY id DESC LIMIT ?3";

// The MATCH expression that finds every note holding all of `fragments` (UTF-8 texts of three
// code points or more, without '"'): each of their trigrams as an FTS5 string, so that nothing
// in them is query syntax, all required. At most a few dozen trigrams are asked for; any part of
// them finds a superset all the same.
std::string matchExpression(std::span<const std::string> fragments);

}  // namespace qm::storage::sqlite
