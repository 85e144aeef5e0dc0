// The shared end of every listing route. The route's visitor writes each row the store hands
// over as one element of an array; the listing's outcome then decides the reply: the array,
// or, when the query, a row or stepping failed, the internal-error reply of that step with
// the route's code (no partial list). A failure to release the rows afterwards is only logged.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/http_types.h"
#include "api/json_writer.h"
#include "storage/store.h"

namespace qm {

// The log context and error code of one step of a listing.
struct StepNames {
  std::string_view context;
  std::string_view code;
};

struct ListingSteps {
  StepNames query;                // "/api/listnotes query"
  StepNames rowScan;              // "/api/listnotes row scan"
  StepNames rowIteration;         // "/api/listnotes row iteration"
  std::string_view deferContext;  // "/api/listnotes row defer"
  // The user listing's figures of each account.
  StepNames space = {};
  StepNames noteCount = {};
};

// A writer with the listing's array opened, `reserve` bytes of room ahead.
json::Writer beginListing(size_t reserve);

// The reply for a listing whose visitor wrote its elements (members in ascending key order)
// into `elements`.
http::Reply listingReply(const storage::ListingOutcome& outcome, json::Writer& elements,
                         const ListingSteps& steps);

}  // namespace qm
