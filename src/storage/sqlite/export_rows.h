// The SQLite export: every note of an account in one read transaction, handed over while the
// reply is sent. A client that takes the rows slowly must not hold that transaction (no
// checkpoint could pass it, and the write-ahead log would grow for as long as the client
// takes), so the transaction ends within kExportReadBudget of its start, plus the time it takes
// to write the rows not taken yet to a temporary file (RowSpill), from which the export goes
// on. A client that keeps up gets its rows straight from the database.
//
// Runs on the caller's thread, as the engine's other reads do; while rows go to the file it
// lets the thread's other work run between blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "ground/status.h"
#include "storage/sqlite/database.h"
#include "storage/store.h"

namespace qm::storage::sqlite {

// How long an export reads while its client keeps up; the rows not sent by then go to the file.
inline constexpr std::chrono::milliseconds kExportReadBudget{500};

// The export's rows in their order: newest `edited` first, ties newest id first.
inline constexpr std::string_view kExportSql =
    "SELECT id, created, edited, title, content FROM notes WHERE creator = ? ORDER BY edited "
    "DESC, id DESC";

// Reads the current row of kExportSql; its texts are valid until the next step.
Status readExportRow(const Rows& rows, NoteExportRow* row);

// The export of `userId` from `snapshot`, pausing as `pause` asks (see ListingPause). Ends the
// snapshot (Snapshot::end) when its rows go to the file; the caller then reads nothing more
// through it.
Async<ListingOutcome> exportRowsPausing(Snapshot& snapshot, int64_t userId,
                                        const RowVisitor<NoteExportRow>& visit,
                                        ListingPause& pause);

}  // namespace qm::storage::sqlite
