// The search's statements on PostgreSQL: the account's notes from the highest id down, holding
// each fragment in search_text(title, content), the text form of a note that the trigram index
// notes_search_trgm covers (see schema-postgres.sql). One statement per number of fragments,
// since the index serves a LIKE with a pattern of its own but not one against an array.
#pragma once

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

// `fragment` as an ILIKE pattern that finds it anywhere in search_text(): in the escape form of
// its bytes (a backslash doubled, bytes from 0x80 up as \nnn), its % and _ (and \) taken as
// text.
std::string searchPattern(std::string_view fragment);

}  // namespace qm::storage::postgres
