// An open multi-row result of the SQLite engine, and reading the first row of one.
//
// A result holds its connection, and the statement on it, until it is closed (or destroyed),
// so other statements may run meanwhile on other connections. The query that opens it has
// already taken the first step: a statement that cannot run at all fails the query, and
// iterationStatus() reports only failures after that. A result is used by one thread at a
// time, like the connection it holds; it may move to another thread between calls.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ground/status.h"

namespace qm::storage::sqlite {

class Connection;
class ConnectionPool;

class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false when the rows are exhausted or stepping failed.
  bool next();
  // After next() returned false: the stepping error, if any.
  const Status& iterationStatus() const { return iterationStatus_; }
  // Column readers for the current row; a NULL (or a non-integer text for readInt) fails. The
  // common case (an integer, a text) is read inline: listings read every column of every row.
  //
  // The column's value is taken once and read with the value calls, which skip the checks every
  // column call repeats; that is safe because a connection is used by one thread at a time.
  Status readInt(int column, int64_t* out) const {
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    if (sqlite3_value_type(value) != SQLITE_INTEGER) return readOtherInt(column, out);
    *out = sqlite3_value_int64(value);
    return Status::Ok();
  }
  Status readText(int column, std::string_view* out) const {  // valid until next()
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    // The text first: it is null only for NULL (or when converting ran out of memory).
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr) return readNullText(column, out);
    *out = std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_value_bytes(value)));
    return Status::Ok();
  }
  Status readText(int column, std::string* out) const;
  // Gives the connection back. Reports a failure to reset the statement; a result that ran
  // out or failed to step has nothing more to report (its error is iterationStatus()).
  Status close();

 private:
  // Connection::query opens a result; a pooled query then hands it the pool to go back to.
  friend class Connection;
  friend class ConnectionPool;
  // The uncommon cases of the readers: a real, a text, a blob or NULL; a NULL text.
  Status readOtherInt(int column, int64_t* out) const;
  Status readNullText(int column, std::string_view* out) const;
  Connection* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  ConnectionPool* owner_ = nullptr;  // null when the connection is leased by a transaction
  bool holdsWriteGate_ = false;
  bool finished_ = false;    // stepping again after the end would run the statement anew
  bool rowPending_ = false;  // query() stepped to the first row; next() hands it out
  Status iterationStatus_;
};

// Reads the first row of an open result with `read` and closes it: NoRow when there is none,
// the stepping error when stepping failed, else `read`'s outcome or the failure to close.
Status readFirstRow(Rows& rows, const std::function<Status(const Rows&)>& read);

}  // namespace qm::storage::sqlite
