// The PostgreSQL schema built into the program (schema-postgres.sql as it was at build time),
// and its parts that start-up adds to a database made by an earlier version. Called on the
// main thread before serving; the text is constant for the process's life.
#pragma once

#include <string_view>

#include "ground/status.h"

namespace qm::storage::postgres {

// The whole text of schema-postgres.sql.
std::string_view schemaScript();

// The part of it between the lines "-- NAME: begin" and "-- NAME: end"; empty when the
// script has no such part.
std::string_view schemaPart(std::string_view name);

// A part of the schema that start-up adds to a database lacking it.
struct LaterPart {
  std::string_view name;     // as in its begin and end lines
  std::string_view lacking;  // a query answering one boolean: whether the database lacks it
  std::string_view adding;   // the log lines before and after it is added
  std::string_view added;
};

// When `lacking` answers true, runs the part in one transaction, with its line before and
// its line after; otherwise changes nothing. A failure leaves the database as it was.
Status completePart(const LaterPart& part);

// The indexes that the pages of /api/notes/summaries read (and the function one of them
// uses): when the database has the table notes but lacks any of them, runs their part of the
// schema in one transaction, with a line before and one after; a database without the tables,
// or with all of them, is left as it is.
Status completeSummaryIndexes();

}  // namespace qm::storage::postgres
