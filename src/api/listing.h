// The shared end of every listing route: step through a result, write each row as one array
// element, and answer the array; or, when a row cannot be read or stepping fails, the
// internal-error reply with the route's code (no partial list). The rows are closed after the
// reply is decided; a failure to close is only logged.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "api/http_types.h"
#include "api/json_writer.h"
#include "ground/status.h"
#include "storage/database.h"

namespace qm {

struct ListingSteps {
  std::string_view scanContext;  // "/api/listnotes row scan"
  std::string_view scanCode;
  std::string_view iterationContext;  // "/api/listnotes row iteration"
  std::string_view iterationCode;
  std::string_view deferContext;  // "/api/listnotes row defer"
};

// `writeRow` reads the current row and writes its element (members in ascending key order),
// or returns the read failure.
http::Reply replyWithRows(
    storage::Rows& rows, size_t reserve, const ListingSteps& steps,
    const std::function<Status(const storage::Rows&, json::Writer&)>& writeRow);

}  // namespace qm
