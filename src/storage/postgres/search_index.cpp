/*
 * Ties the search index's part of the schema to the test for its absence, and leaves the work to
 * completePart().
 */
#include "storage/postgres/search_index.h"

namespace qm::storage::postgres {

std::string_view searchIndexScript() { return schemaPart("search index"); }

// The index alone is tested, but the whole part runs when it is missing.
Status completeSearchIndex() {
  return completePart(
      {.name = "search index",
       .lacking =
           "SELECT to_regclass('notes') IS NOT NULL AND to_regclass('notes_search_trgm') IS NULL",
       .adding = "[INFO] Adding the search index notes_search_trgm to the database, once: a large "
                 "one takes a while",
       .added = "[INFO] Added the search index notes_search_trgm to the database"});
}

}  // namespace qm::storage::postgres
