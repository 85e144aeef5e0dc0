// The SQLite export's statement and its rows, for the export handed over while its reply is
// sent (see storage/export_pacing.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "ground/status.h"
#include "storage/sqlite/snapshot.h"
#include "storage/store.h"

namespace qm::storage::sqlite {

// The export's rows in their order: newest `edited` first, ties newest id first.
inline constexpr std::string_view kExportSql =
    "SELECT id, created, edited, title, content FROM notes WHERE creator = ? ORDER BY edited "
    "DESC, id DESC";

// Reads the current row of kExportSql; its texts are valid until the next step.
Status readExportRow(const Rows& rows, NoteExportRow* row);

// The export of `userId` from `snapshot`, pausing as `pause` asks. Ends the snapshot
// (Snapshot::end) once the rows are read, which may be long before they are all sent; the
// caller then reads nothing more through it.
Async<ListingOutcome> exportRowsPausing(Snapshot& snapshot, int64_t userId,
                                        const RowVisitor<NoteExportRow>& visit,
                                        ListingPause& pause);

}  // namespace qm::storage::sqlite
