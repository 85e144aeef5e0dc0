#include "api/listing.h"

#include "api/reply.h"

namespace qm {

http::Reply replyWithRows(
    storage::Rows& rows, size_t reserve, const ListingSteps& steps,
    const std::function<Status(const storage::Rows&, json::Writer&)>& writeRow) {
  // Values go straight from SQLite's row buffers into the reply; nothing is copied per row.
  json::Writer writer;
  writer.reserve(reserve);
  writer.beginArray();
  http::Reply reply;
  bool failed = false;
  while (rows.next()) {
    if (Status scan = writeRow(rows, writer); !scan.ok()) {
      reply = reply::internalError(steps.scanContext, steps.scanCode, scan.message());
      failed = true;
      break;
    }
  }
  if (!failed && !rows.iterationStatus().ok()) {
    reply = reply::internalError(steps.iterationContext, steps.iterationCode,
                                 rows.iterationStatus().message());
    failed = true;
  }
  if (!failed) {
    writer.endArray();
    reply = reply::json(200, writer.take());
  }
  // The reply stands whatever closing reports; a failure is only logged.
  if (Status closed = rows.close(); !closed.ok()) {
    reply::logUnknown(steps.deferContext, closed.message());
  }
  return reply;
}

}  // namespace qm
