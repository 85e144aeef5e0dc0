// The rows of an export that its client has not taken yet, kept in a temporary file so that
// the export's read transaction can end long before a slow client has them all. The file has
// no name from the moment it exists (or is unlinked at once where the file system cannot make
// it so): nothing is left behind, whatever way the process ends.
//
// Written once, then read once from its beginning. Memory stays within one block of the file
// plus the row being read. One holder; not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ground/status.h"
#include "storage/store.h"

namespace qm::storage {

class RowSpill {
 public:
  RowSpill() = default;
  ~RowSpill();
  RowSpill(const RowSpill&) = delete;
  RowSpill& operator=(const RowSpill&) = delete;

  // Makes the file in `directory` (SQLite: the database's, on the disk that holds the data,
  // whose size bounds the file's), or, where that fails or none is given, in TMPDIR (or
  // /tmp). The failure names every place tried.
  Status open(const std::string& directory);
  // Adds a row after those written before.
  Status append(const NoteExportRow& row);
  // Ends the writing: the next read starts from the first row.
  Status rewind();
  // The next row, its texts valid until the next call; *got false after the last one.
  Status next(NoteExportRow* row, bool* got);

  // Bytes written so far (the rows' headers included).
  uint64_t bytes() const { return written_ + pending_.size(); }

 private:
  Status writeBytes(std::string_view bytes);
  Status writePending();
  // Reads exactly `size` bytes into `out`; *ended when the file ended before the first.
  Status readExact(char* out, size_t size, bool* ended);

  int fd_ = -1;
  std::string pending_;   // written rows not yet in the file
  uint64_t written_ = 0;  // bytes in the file
  std::string block_;     // read ahead from the file
  size_t blockAt_ = 0;    // the first byte of block_ not handed out yet
  std::string row_;       // the texts of the row last read
};

}  // namespace qm::storage
