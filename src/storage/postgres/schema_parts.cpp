/*
 * Cuts named parts out of the built-in schema text and runs one on a database that a query finds
 * lacking it. Query and transaction use the same pooled connection, the query first, so a database
 * that has the part is only read.
 */
#include "storage/postgres/schema_parts.h"

#include <string>

#include "ground/log.h"
#include "storage/postgres/pool.h"

namespace qm::storage::postgres {

std::string_view schemaPart(std::string_view name) {
  const std::string_view script = schemaScript();
  const std::string begin = "-- " + std::string(name) + ": begin";
  const std::string end = "-- " + std::string(name) + ": end";
  const size_t from = script.find(begin);
  const size_t to = script.find(end);
  // A missing mark, or an end mark ahead of the begin mark, counts as no part. The text returned
  // keeps its begin mark, which SQL reads as a comment.
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return {};
  return script.substr(from, to - from);
}

Status completePart(const LaterPart& part) {
  return pool().runHere([&part](Connection& connection) {
    bool lacking = false;
    Status status = connection.queryBool(part.lacking, &lacking);
    // A failed query returns its error; a database lacking nothing returns the query's ok status,
    // with nothing logged.
    if (!status.ok() || !lacking) return status;
    const std::string_view text = schemaPart(part.name);
    if (text.empty()) {
      return Status::Error("the built-in schema has no " + std::string(part.name) + " part");
    }
    log::write(std::string(part.adding));
    // One transaction: a failure leaves the database as it was, to be tried at the next start.
    status = connection.transaction([&] { return connection.execute(text); });
    if (!status.ok()) return status;
    log::write(std::string(part.added));
    return Status::Ok();
  });
}

// to_regclass gives NULL for an unknown name instead of failing. Without the table notes the test
// is false; with it, one missing index is enough to run the whole part.
Status completeSummaryIndexes() {
  // Each index is made only where it is missing: another server may be starting too.
  return completePart(
      {.name = "summary indexes",
       .lacking = "SELECT to_regclass('notes') IS NOT NULL AND "
                  "(to_regclass('notes_creator_edited_key') IS NULL OR "
                  "to_regclass('notes_creator_created_key') IS NULL OR "
                  "to_regclass('notes_creator_title_key') IS NULL)",
       .adding = "[INFO] Adding the summary indexes of notes to the database, once: a large one "
                 "takes a while",
       .added = "[INFO] Added the summary indexes of notes to the database"});
}

}  // namespace qm::storage::postgres
