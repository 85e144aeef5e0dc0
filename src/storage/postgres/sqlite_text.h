// The text SQLite stores for a number bound to a column of TEXT affinity (every note column
// but the ids): an import that hands a number to the PostgreSQL engine stores this same text,
// so both engines answer the same export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::storage::postgres {

// A double as SQLite renders a real into text: 15 significant digits, always with a decimal
// point ("1.0", "1.0e+300", "Inf"). NaN, which SQLite binds as NULL, gives nullopt.
std::optional<std::string> sqliteRealText(double value);

// An integer as its decimal text.
std::string sqliteIntegerText(int64_t value);

}  // namespace qm::storage::postgres
