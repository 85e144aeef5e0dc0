// The records the lookups hand back, the same on every engine (see Reader in store.h for the
// lookups themselves). Outcomes: ok (found), NoRow ("sql: no rows in result set") or another
// failure with the engine's error text; on any failure a record holds zero values.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace qm::storage
