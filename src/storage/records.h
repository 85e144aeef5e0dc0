// The records the lookups hand back, the same on every engine (see Reader in store.h for the
// lookups themselves). Outcomes: ok (found), NoRow ("sql: no rows in result set") or another
// failure with the engine's error text; on any failure a record holds zero values.
// Plain values, free to move between threads; a NoteView points into the row it was read
// from and is valid only while the lookup hands it to its visitor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::storage {

struct UserRecord {
  std::string created;
  std::string username;
  std::string password;  // the password hash text
};

struct NoteRecord {
  int64_t creator = 0;
  std::string created;
  std::string edited;
  std::string content;
  std::string title;
};

// A note's columns as a lookup reads them, in a row buffer (see Reader::viewNote).
struct NoteView {
  int64_t creator = 0;
  std::string_view created;
  std::string_view edited;
  std::string_view content;
  std::string_view title;
};

}  // namespace qm::storage
