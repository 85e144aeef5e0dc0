#include "storage/postgres/sqlite_text.h"

#include <sqlite3.h>

#include <cmath>

namespace qm::storage::postgres {

std::optional<std::string> sqliteRealText(double value) {
  if (std::isnan(value)) return std::nullopt;
  // SQLite's own renderer with the format it applies when a real meets TEXT affinity, so the
  // digits (and "Inf") are its own, not a second implementation's.
  char text[64];
  sqlite3_snprintf(sizeof text, text, "%!.15g", value);
  return std::string(text);
}

std::string sqliteIntegerText(int64_t value) { return std::to_string(value); }

}  // namespace qm::storage::postgres
