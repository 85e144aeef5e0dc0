// The search's words on a PostgreSQL database at start-up and after copy_db: the tables for a
// database made before them, every note split again when the words were split under another
// Unicode version, and the words of the pending notes (other programs' writes, and the server's
// own that a stop left before their catch-up). Runs on the process pool
// (initPool), on the main thread, before serving.
#pragma once

#include "ground/status.h"
#include "storage/postgres/connection.h"

namespace qm::storage::postgres {

// When the database has the table notes: adds the words' part of the schema if it lacks it,
// splits every note again if search_state names another Unicode version than unicodeVersion(),
// and writes the words of every pending note, all in one transaction, with a line before, a
// progress line every 10,000 notes and a line at the end. Another server doing the same at
// that moment is left to it. A failure leaves the database as it was.
Status completeSearchWords();

// Writes the words of every pending note on `connection`, inside the caller's transaction,
// with a progress line every 10,000 notes; `*written` gets their count.
Status writePendingWords(Connection& connection, int64_t* written);

}  // namespace qm::storage::postgres
