// An export handed over while its reply is sent, on any engine. A client that takes the rows
// slowly must not hold the engine's read for as long as it takes (on SQLite no checkpoint
// could pass it and the write-ahead log would grow; on PostgreSQL it would keep a pooled
// connection), so the read ends within kExportReadBudget of its start, plus the time it takes
// to write the rows not taken yet to a temporary file (RowSpill), from which the export goes
// on. A client that keeps up gets its rows straight from the engine; one that has not taken a
// chunk within kExportClientGrace is behind, and the rest goes to the file at once (every
// moment of a held read lets the log grow by the writes of that moment).
//
// Memory stays within the engine's rows at hand, the reply's chunk and one row of the file.
// The caller's executor must run on one thread (as the server's I/O contexts do): the wait for
// the client runs beside the export on it.
#pragma once

#include <chrono>
#include <string>

#include "ground/status.h"
#include "storage/store.h"

namespace qm::storage {

// How long an export reads while its client keeps up; the rows not sent by then go to the file.
inline constexpr std::chrono::milliseconds kExportReadBudget{500};
// How long a chunk may wait for the client before the client counts as behind: 256 KiB in this
// time is about 25 MB/s.
inline constexpr std::chrono::milliseconds kExportClientGrace{10};

// The rows of an export as an engine reads them, in their order.
class ExportSource {
 public:
  virtual ~ExportSource() = default;
  // The next row at hand, its texts valid until the next call; *got false when none is at hand
  // (then refill()). A failure names its step in *step.
  virtual Status next(NoteExportRow* row, bool* got, ListingStep* step) = 0;
  // Reads more rows; *ended when there are none left. A failure names its step in *step.
  virtual Async<Status> refill(bool* ended, ListingStep* step) = 0;
  // Ends the engine's read, after the last row or a failure; the engine's failure to release
  // it (ListingOutcome::closed), if any.
  virtual Async<Status> end() = 0;
};

// Hands the rows of `source` to `visit`, pausing as `pause` asks (see ListingPause); the
// temporary file, when one is needed, goes to `spillDirectory` (empty: TMPDIR). Ends the
// source on every way out.
Async<ListingOutcome> exportPacing(ExportSource& source, const std::string& spillDirectory,
                                   const RowVisitor<NoteExportRow>& visit, ListingPause& pause);

}  // namespace qm::storage
