#include "storage/postgres/search_statements.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace qm::storage::postgres {
namespace {

struct SearchStatements {
  std::array<std::string, kMostSearchFragments + 1> names;
  std::array<std::string, kMostSearchFragments + 1> sql;
  std::array<Statement, kMostSearchFragments + 1> statements;
};

// Fills `made` (in place: each Statement views its strings) with one statement per number of
// patterns: the account's notes below the id bound, newest first, on which `conditions(count)`
// holds for the patterns $4 on.
template <typename Conditions>
void fillSearchStatements(SearchStatements& made, std::string_view prefix, Conditions conditions) {
  for (size_t count = 0; count <= kMostSearchFragments; ++count) {
    made.names[count] = std::string(prefix) + std::to_string(count);
    made.sql[count] =
        "SELECT id, COALESCE(title, ''::bytea), COALESCE(content, ''::bytea) FROM notes "
        "WHERE creator = $1::bigint AND id < $2::bigint" +
        conditions(count) + " ORDER BY id DESC LIMIT $3::bigint";
    made.statements[count] = Statement{made.names[count], made.sql[count]};
  }
}

const SearchStatements& searchStatements() {
  static SearchStatements made;
  static std::once_flag once;
  std::call_once(once, [] {
    fillSearchStatements(made, "qm_search_notes_", [](size_t count) {
      std::string sql;
      for (size_t i = 0; i < count; ++i) {
        sql += " AND search_text(title, content) ILIKE $" + std::to_string(i + 4) + "::text";
      }
      return sql;
    });
  });
  return made;
}

// The text form and the patterns are ASCII (encode's escape form), and the "C" collation
// lowers exactly A to Z in both, as the fragments are compared. ILIKE, under the database's
// collation, lowers those the same (or, under a Turkish one, 'I' to a letter no pattern holds):
// this finds every note it found.
const SearchStatements& walkStatements() {
  static SearchStatements made;
  static std::once_flag once;
  std::call_once(once, [] {
    fillSearchStatements(made, "qm_walk_notes_", [](size_t count) {
      if (count == 0) return std::string();
      std::string sql = " AND lower(search_text(title, content) COLLATE \"C\") LIKE ALL (ARRAY[";
      for (size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ", ";
        sql += "lower($" + std::to_string(i + 4) + "::text COLLATE \"C\")";
      }
      return sql + "])";
    });
  });
  return made;
}

struct WordsStatements {
  std::array<std::array<std::string, kMostSearchFragments + 1>, kMostSearchRuns + 1> names;
  std::array<std::array<std::string, kMostSearchFragments + 1>, kMostSearchRuns + 1> sql;
  std::array<std::array<Statement, kMostSearchFragments + 1>, kMostSearchRuns + 1> statements;
};

// The candidates are ordered by id + 0 so that the planner takes them from the GIN index and
// sorts them, rather than walking the primary key backwards testing each row (measured: 300 ms
// for a rare word); the notes are then read one by one in that order (the lateral subquery,
// kept apart by OFFSET 0) until the count is reached, and only those are rechecked. Joined
// freely, the planner reads every note the trigram index finds for the rechecks instead
// (measured: 107 ms against 11 ms for "founding", 2,054 candidates).
const WordsStatements& wordsStatements() {
  static WordsStatements made;
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t runs = 1; runs <= kMostSearchRuns; ++runs) {
      for (size_t count = 0; count <= kMostSearchFragments; ++count) {
        made.names[runs][count] =
            "qm_search_words_" + std::to_string(runs) + "_" + std::to_string(count);
        std::string& sql = made.sql[runs][count];
        sql =
            "SELECT m.id, m.title, m.content FROM (SELECT c.id + 0 AS k, c.id FROM "
            "(SELECT id FROM notes_search_words WHERE creator = $1::bigint AND id < $2::bigint";
        for (size_t i = 0; i < runs; ++i) {
          sql += " AND words && $" + std::to_string(i + 4) + "::integer[]";
        }
        sql +=
            " UNION SELECT id FROM notes_search_pending WHERE id < $2::bigint) c "
            "ORDER BY 1 DESC) o CROSS JOIN LATERAL (SELECT n.id, "
            "COALESCE(n.title, ''::bytea) AS title, COALESCE(n.content, ''::bytea) AS content "
            "FROM notes n WHERE n.id = o.id AND n.creator = $1::bigint";
        for (size_t i = 0; i < count; ++i) {
          sql += " AND search_text(n.title, n.content) ILIKE $" + std::to_string(i + 4 + runs) +
                 "::text";
        }
        sql += " OFFSET 0) m ORDER BY o.k DESC LIMIT $3::bigint";
        made.statements[runs][count] = Statement{made.names[runs][count], sql};
      }
    }
  });
  return made;
}

void appendInt32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

}  // namespace

const Statement& runWordsStatement(size_t runs) {
  struct Made {
    std::array<std::string, kMostLookedUpRuns + 1> names;
    std::array<std::string, kMostLookedUpRuns + 1> sql;
    std::array<Statement, kMostLookedUpRuns + 1> statements;
  };
  static Made made;
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t count = 1; count <= kMostLookedUpRuns; ++count) {
      made.names[count] = "qm_run_words_" + std::to_string(count);
      std::string& sql = made.sql[count];
      for (size_t i = 1; i <= count; ++i) {
        if (i > 1) sql += " UNION ALL ";
        sql += "(SELECT " + std::to_string(i) + "::bigint, id::bigint FROM search_vocab " +
               "WHERE word || '' LIKE $" + std::to_string(i) + "::text LIMIT 65)";
      }
      made.statements[count] = Statement{made.names[count], made.sql[count]};
    }
  });
  return made.statements[std::clamp<size_t>(runs, 1, kMostLookedUpRuns)];
}

const Statement& wordsStatement(size_t runs, size_t fragments) {
  return wordsStatements().statements[std::clamp<size_t>(runs, 1, kMostSearchRuns)]
                                     [std::min(fragments, kMostSearchFragments)];
}

std::string likePattern(std::string_view run) {
  std::string pattern = "%";
  for (char c : run) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

std::string intArray(std::span<const int32_t> values) {
  constexpr uint32_t kInt4Oid = 23;
  std::string out;
  appendInt32(out, values.empty() ? 0 : 1);  // dimensions
  appendInt32(out, 0);                       // no NULLs
  appendInt32(out, kInt4Oid);
  if (!values.empty()) {
    appendInt32(out, static_cast<uint32_t>(values.size()));
    appendInt32(out, 1);  // lower bound
    for (int32_t value : values) {
      appendInt32(out, 4);
      appendInt32(out, static_cast<uint32_t>(value));
    }
  }
  return out;
}

const Statement& searchStatement(size_t fragments) {
  return searchStatements().statements[std::min(fragments, kMostSearchFragments)];
}

const Statement& walkStatement(size_t fragments) {
  return walkStatements().statements[std::clamp<size_t>(fragments, 1, kMostSearchFragments)];
}

std::string searchPattern(std::string_view fragment) {
  // The escape form first, as encode(..., 'escape') writes the notes' bytes.
  std::string escaped;
  for (char c : fragment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      escaped += "\\\\";
    } else if (byte == 0 || byte >= 0x80) {
      escaped.push_back('\\');
      escaped.push_back(static_cast<char>('0' + (byte >> 6)));
      escaped.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
      escaped.push_back(static_cast<char>('0' + (byte & 7)));
    } else {
      escaped.push_back(c);
    }
  }
  return likePattern(escaped);
}

}  // namespace qm::storage::postgres
