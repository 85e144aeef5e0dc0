#include "storage/postgres/search_index.h"

#include <string>

#include "ground/log.h"
#include "storage/postgres/pool.h"

namespace qm::storage::postgres {

std::string_view searchIndexScript() { return schemaPart("search index"); }

Status completeSearchIndex() {
  return pool().runHere([](Connection& connection) {
    Result result;
    bool lacking = false;
    Status status = connection.execute(
        "SELECT to_regclass('notes') IS NOT NULL AND to_regclass('notes_search_trgm') IS NULL",
        &result);
    if (status.ok()) status = result.readBool(0, 0, &lacking);
    if (!status.ok() || !lacking) return status;
    const std::string_view part = searchIndexScript();
    if (part.empty()) return Status::Error("the built-in schema has no search index part");
    log::write(
        "[INFO] Adding the search index notes_search_trgm to the database, once: a large one "
        "takes a while");
    // One transaction: a failure leaves the database as it was, to be tried at the next start.
    status = connection.transaction([&] { return connection.execute(part); });
    if (!status.ok()) return status;
    log::write("[INFO] Added the search index notes_search_trgm to the database");
    return Status::Ok();
  });
}

}  // namespace qm::storage::postgres
