// The search index of a PostgreSQL database (notes_search_trgm, see schema-postgres.sql) for a
// database made before it was part of the schema. Runs on the process pool (initPool) on the
// main thread, before serving.
#pragma once

#include <string_view>

#include "ground/status.h"
#include "storage/postgres/schema_parts.h"

namespace qm::storage::postgres {

// The part of it between "-- search index: begin" and "-- search index: end".
std::string_view searchIndexScript();

// When the database has the table notes but not the index, makes them (the extension, the text
// form and the index) in one transaction, with a line before and one after; a database without
// the tables, or with the index, is left as it is.
Status completeSearchIndex();

}  // namespace qm::storage::postgres
