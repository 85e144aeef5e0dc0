// The search's statements on PostgreSQL: the account's notes from the highest id down, holding
// each fragment in search_text(title, content), the text form of a note that the trigram index
// notes_search_trgm covers (see schema-postgres.sql). One statement per number of fragments,
// since the index serves a LIKE with a pattern of its own but not one against an array.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/postgres/connection.h"

namespace qm::storage::postgres {

// The most fragments a statement takes; any part of them finds a superset all the same.
inline constexpr size_t kMostSearchFragments = 8;

// The statement for `fragments` fragments (at most kMostSearchFragments): $1 the account, $2
// the id bound, $3 the count, then one ILIKE pattern per fragment (searchPattern).
const Statement& searchStatement(size_t fragments);

// The same notes as searchStatement() finds, for the walk of the account's notes newest first:
// each note's text form is made and lowered once, and every pattern tried on it (LIKE ALL),
// where an ILIKE per pattern makes, decompresses and lowers the text again for each. No
// trigram index serves it. The same parameters.
const Statement& walkStatement(size_t fragments);

// The most runs of a query that a statement of the words index takes (the rarest ones).
inline constexpr size_t kMostSearchRuns = 4;

// The most runs whose words one statement looks up; any part of them finds a superset all the
// same.
inline constexpr size_t kMostLookedUpRuns = 16;

// The vocabulary's words holding each of `runs` runs (1 to kMostLookedUpRuns): $1, $2, ... the
// runs' LIKE patterns (likePattern()); rows (the run's place from 1, the word's number), at
// most 65 per run: one more than a run may have for the words index to be asked. One pattern
// per parameter, so that the plan is made for each (custom plans) and takes the trigram index.
const Statement& runWordsStatement(size_t runs);

// The statement of the words index for `runs` runs (1 to kMostSearchRuns) and `fragments`
// fragments (at most kMostSearchFragments): the account's notes below the id bound whose words
// row holds a word of each run, and the pending notes (notes_search_pending), from the highest
// id down, each holding every fragment as searchStatement() checks them. $1 the account, $2 the
// id bound, $3 the count, then one integer[] per run (intArray()), then one ILIKE pattern per
// fragment. An empty array holds no word: only pending notes come.
const Statement& wordsStatement(size_t runs, size_t fragments);

// `run` (no space) as a LIKE pattern finding it anywhere in a word, its % _ and \ taken as text.
std::string likePattern(std::string_view run);

// `values` as an integer[] in the binary form the server receives arrays in.
std::string intArray(std::span<const int32_t> values);

// `fragment` as an ILIKE pattern that finds it anywhere in search_text(): in the escape form of
// its bytes (a backslash doubled, bytes from 0x80 up as \nnn), its % and _ (and \) taken as
// text.
std::string searchPattern(std::string_view fragment);

}  // namespace qm::storage::postgres
