/*
 * Runs the export's statement on the caller's snapshot and hands its rows to exportPacing through
 * a pull-style source. Rows are stepped straight from SQLite, so the source has nothing to fetch
 * asynchronously. The snapshot and the rows are borrowed by reference and must outlive the source.
 */
#include "storage/sqlite/export_rows.h"

#include <filesystem>
#include <string>
#include <utility>

#include "storage/export_pacing.h"
#include "storage/sqlite/database.h"

namespace qm::storage::sqlite {
namespace {

// The rows of the export's statement, stepped on the caller's thread.
class SqliteExportSource final : public ExportSource {
 public:
  SqliteExportSource(Snapshot& snapshot, Rows& rows) : snapshot_(snapshot), rows_(rows) {}

  Status next(NoteExportRow* row, bool* got, ListingStep* step) override {
    *got = rows_.next();
    if (!*got) {
      *step = ListingStep::kRowIteration;
      // No row means either the end or a failed step; only this status tells them apart.
      return rows_.iterationStatus();
    }
    *step = ListingStep::kRowScan;
    return readExportRow(rows_, row);
  }
  Async<Status> refill(bool* ended, ListingStep*) override {
    *ended = true;  // every row is at hand
    co_return Status::Ok();
  }
  Async<Status> end() override {
    // Closed while the snapshot still stands; a failed close is returned only after the snapshot
    // has ended too.
    Status closed = rows_.close();
    snapshot_.end();
    co_return closed;
  }

 private:
  Snapshot& snapshot_;
  Rows& rows_;
};

}  // namespace

// The indexes follow the column order of kExportSql; the first failure skips the remaining
// columns.
Status readExportRow(const Rows& rows, NoteExportRow* row) {
  Status read = rows.readInt(0, &row->id);
  if (read.ok()) read = rows.readText(1, &row->created);
  if (read.ok()) read = rows.readText(2, &row->edited);
  if (read.ok()) read = rows.readText(3, &row->title);
  if (read.ok()) read = rows.readText(4, &row->content);
  return read;
}

Async<ListingOutcome> exportRowsPausing(Snapshot& snapshot, int64_t userId,
                                        const RowVisitor<NoteExportRow>& visit,
                                        ListingPause& pause) {
  Rows rows;
  if (Status queried = snapshot.query(kExportSql, {userId}, &rows); !queried.ok()) {
    ListingOutcome outcome;
    outcome.status = std::move(queried);
    outcome.failedStep = ListingStep::kQuery;
    co_return outcome;
  }
  SqliteExportSource source(snapshot, rows);
  // The rows not sent in time go beside the database, on the disk that holds them already.
  std::string directory = std::filesystem::path(processDatabase().path()).parent_path().string();
  // A bare file name has no parent: "notes.db" gives "", while "data/notes.db" gives "data".
  if (directory.empty()) directory = ".";
  co_return co_await exportPacing(source, directory, visit, pause);
}

}  // namespace qm::storage::sqlite
