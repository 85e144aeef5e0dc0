/*
 * Brackets a listing: one function opens the array before any row is visited, the other closes it
 * into a 200 reply or, on failure, leaves the partial text unused and builds an error reply.
 */
#include "api/listing.h"

#include "api/reply.h"

namespace qm {

namespace {
const StepNames& namesOf(storage::ListingStep step, const ListingSteps& steps) {
  switch (step) {
    case storage::ListingStep::kQuery:
      return steps.query;
    case storage::ListingStep::kRowScan:
      return steps.rowScan;
    case storage::ListingStep::kRowIteration:
      return steps.rowIteration;
    case storage::ListingStep::kSpace:
      return steps.space;
    case storage::ListingStep::kNoteCount:
      return steps.noteCount;
  }
  // Reached only by a value outside the enumerators; without it the function would end without
  // returning a reference.
  return steps.query;
}
}  // namespace

json::Writer beginListing(size_t reserve) {
  json::Writer writer;
  writer.reserve(reserve);
  writer.beginArray();
  return writer;
}

http::Reply listingReply(const storage::ListingOutcome& outcome, json::Writer& elements,
                         const ListingSteps& steps) {
  http::Reply reply;
  if (outcome.status.ok()) {
    // Must precede take(), which moves the text out; with no rows written, "[" becomes "[]".
    elements.endArray();
    reply = reply::json(200, elements.take());
  } else {
    const StepNames& failed = namesOf(outcome.failedStep, steps);
    reply = reply::internalError(failed.context, failed.code, outcome.status.message());
  }
  // The reply stands whatever releasing the rows reported; a failure is only logged.
  if (!outcome.closed.ok()) reply::logUnknown(steps.deferContext, outcome.closed.message());
  return reply;
}

}  // namespace qm
