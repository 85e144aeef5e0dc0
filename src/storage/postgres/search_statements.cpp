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

const SearchStatements& searchStatements() {
  static SearchStatements made;
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t count = 0; count <= kMostSearchFragments; ++count) {
      made.names[count] = "qm_search_notes_" + std::to_string(count);
      std::string& sql = made.sql[count];
      sql =
          "SELECT id, COALESCE(title, ''::bytea), COALESCE(content, ''::bytea) FROM notes "
          "WHERE creator = $1::bigint AND id < $2::bigint";
      for (size_t i = 0; i < count; ++i) {
        sql += " AND search_text(title, content) ILIKE $" + std::to_string(i + 4) + "::text";
      }
      sql += " ORDER BY id DESC LIMIT $3::bigint";
      made.statements[count] = Statement{made.names[count], made.sql[count]};
    }
  });
  return made;
}

}  // namespace

const Statement& searchStatement(size_t fragments) {
  return searchStatements().statements[std::min(fragments, kMostSearchFragments)];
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
  std::string pattern = "%";
  for (char c : escaped) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace qm::storage::postgres
