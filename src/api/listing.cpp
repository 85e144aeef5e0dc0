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
  if (!outcome.status.ok()) return listingFailure(outcome, steps);
  elements.endArray();
  http::Reply reply = reply::json(200, elements.take());
  logReleaseFailure(outcome, steps);
  return reply;
}

http::Reply listingFailure(const storage::ListingOutcome& outcome, const ListingSteps& steps) {
  const StepNames& failed = namesOf(outcome.failedStep, steps);
  http::Reply reply = reply::internalError(failed.context, failed.code, outcome.status.message());
  logReleaseFailure(outcome, steps);
  return reply;
}

void logReleaseFailure(const storage::ListingOutcome& outcome, const ListingSteps& steps) {
  // The reply stands whatever releasing the rows reported; a failure is only logged.
  if (!outcome.closed.ok()) reply::logUnknown(steps.deferContext, outcome.closed.message());
}

}  // namespace qm
