/*
 * Runs an open statement as a cursor and hands back what it holds when the reading ends. Stepping
 * records either a row or the end state, and the column readers here take over the values that the
 * inline ones in the header pass on. Moving, destroying and reading a first row all end in
 * close(), which resets the statement before the write gate opens and the connection goes back. A
 * null statement marks a result with nothing left to return.
 */
#include "storage/sqlite/rows.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/connection_pool.h"

namespace qm::storage::sqlite {
namespace {

std::string columnLabel(sqlite3_stmt* statement, int column) {
  const char* name = sqlite3_column_name(statement, column);
  return "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + ")";
}

}  // namespace

// The members start from their defaults, so the close() inside the assignment finds no statement
// and returns at once.
Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // What this result still holds goes back before its pointers are overwritten; a failure to
    // reset is dropped here.
    close();
    connection_ = std::exchange(other.connection_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
    holdsWriteGate_ = std::exchange(other.holdsWriteGate_, false);
    finished_ = std::exchange(other.finished_, false);
    rowPending_ = std::exchange(other.rowPending_, false);
    iterationStatus_ = std::exchange(other.iterationStatus_, Status::Ok());
  }
  return *this;
}

Rows::~Rows() { close(); }

bool Rows::next() {
  if (statement_ == nullptr || finished_) return false;
  if (rowPending_) {
    rowPending_ = false;  // the row query() stepped to
    return true;
  }
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  finished_ = true;
  // The connection keeps only its latest error, so it is copied before another call can replace
  // it.
  if (rc != SQLITE_DONE) iterationStatus_ = errorOf(connection_->raw());
  return false;
}

Status Rows::readOtherInt(int column, int64_t* out) const {
  *out = 0;
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(statement_, column);
      return Status::Ok();
    case SQLITE_NULL:
      return Status::Error(columnLabel(statement_, column) + " is NULL, expected an integer");
    case SQLITE_FLOAT: {
      double real = sqlite3_column_double(statement_, column);
      // The range is tested before the cast, which is undefined outside it; 2^63 itself does not
      // fit, hence the strict upper bound. 3.0 is read as 3, while 3.5 casts to 3, differs and
      // fails.
      if (real >= -9223372036854775808.0 && real < 9223372036854775808.0 &&
          real == static_cast<double>(static_cast<int64_t>(real))) {
        *out = static_cast<int64_t>(real);
        return Status::Ok();
      }
      return Status::Error(columnLabel(statement_, column) + " holds " + std::to_string(real) +
                           ", not an integer");
    }
    default: {
      // Text (or a blob) that spells a decimal integer is read as one, like SQLite's own
      // type affinity would; anything else is a failure, never a silent 0.
      std::string_view text;
      Status readable = readText(column, &text);
      if (!readable.ok()) return readable;
      int64_t value = 0;
      const char* end = text.data() + text.size();
      // The whole text must be used up: "42" passes, "42x" stops short of the end, and a number
      // beyond 64 bits sets the error.
      auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end) {
        return Status::Error(columnLabel(statement_, column) + " holds the text \"" +
                             std::string(text) + "\", not an integer");
      }
      *out = value;
      return Status::Ok();
    }
  }
}

Status Rows::readNullText(int column, std::string_view* out) const {
  *out = {};
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return Status::Error(columnLabel(statement_, column) + " is NULL, expected text");
  }
  return Status::Error(sqlite3_errstr(SQLITE_NOMEM));  // converting to text ran out of memory
}

// The copy outlives the next step; on failure the view is empty, so the string is cleared too.
Status Rows::readText(int column, std::string* out) const {
  std::string_view view;
  Status status = readText(column, &view);
  out->assign(view);
  return status;
}

Status Rows::close() {
  if (statement_ == nullptr) return Status::Ok();
  Status status = connection_->release(statement_);
  // After a failed step the reset only repeats the error that next() already recorded.
  if (finished_) status = Status::Ok();
  statement_ = nullptr;
  rowPending_ = false;
  // Resetting ends the statement's implicit transaction, so the queue opens only now.
  if (holdsWriteGate_) writeGate().release();
  if (holdsWriteGate_ && owner_ != nullptr) owner_->noteCommit();
  holdsWriteGate_ = false;
  // Comes last, since another user may take the connection from here on.
  if (owner_ != nullptr) owner_->giveBack(connection_);
  connection_ = nullptr;
  owner_ = nullptr;
  return status;
}

Status readFirstRow(Rows& rows, const std::function<Status(const Rows&)>& read) {
  if (!rows.next()) {
    Status status = rows.iterationStatus().ok() ? Status::NoRow() : rows.iterationStatus();
    rows.close();
    return status;
  }
  // Runs before the close, while views into the row are still valid; its error outranks one from
  // closing.
  Status status = read(rows);
  Status closed = rows.close();
  return status.ok() ? closed : status;
}

}  // namespace qm::storage::sqlite
