// POST /api/notes/summaries: a page of the caller's notes in an order of their choice, each
// with its times, title and a preview of its content, and the cursor of the next page.
#include <memory>
#include <string>
#include <string_view>

#include "api/json_writer.h"
#include "api/listing.h"
#include "api/notes/notes.h"
#include "api/notes/summary_text.h"
#include "api/reply.h"
#include "storage/store.h"

namespace qm::api {
namespace {

// A page holds this many notes at most, so a reply stays small whatever the account holds.
constexpr int64_t kMaxPage = 500;

// An unknown name gets the same refusal text as a missing field, and *out is left as it was.
bool readOrder(const json::Fields& fields, storage::SummaryOrder* out, http::Reply* reply) {
  std::string_view name;
  if (!readStringView(fields, "order", &name, reply)) return false;
  if (name == "edited") {
    *out = storage::SummaryOrder::kEdited;
  } else if (name == "created") {
    *out = storage::SummaryOrder::kCreated;
  } else if (name == "title") {
    *out = storage::SummaryOrder::kTitle;
  } else {
    *reply = reply::error(400, "Missing or invalid field: order");
    return false;
  }
  return true;
}

// Accepts whole numbers from 1 to kMaxPage; 20.5 is refused because it differs from its truncated
// value, 20.
bool readPageSize(const json::Fields& fields, int64_t* out, http::Reply* reply) {
  double number = 0;
  if (!readNumber(fields, "limit", &number, reply)) return false;
  // The range test is negated so that NaN, which fails every comparison, is refused too. It also
  // has to come first: it keeps the cast to int64_t within range.
  if (!(number >= 1 && number <= kMaxPage) ||
      number != static_cast<double>(static_cast<int64_t>(number))) {
    *reply = reply::error(400, "Missing or invalid field: limit");
    return false;
  }
  *out = static_cast<int64_t>(number);
  return true;
}

}  // namespace

// Checks the fields, then the session, then lists the rows and builds the body around them. Each
// refusal ends the request at once, so a bad field is reported before a bad session and costs no
// reader.
boost::asio::awaitable<http::Reply> noteSummaries(Call& call) {
  http::Reply reply;
  const json::Fields& fields = call.fields;
  storage::SummaryOrder order = storage::SummaryOrder::kEdited;
  if (!readOrder(fields, &order, &reply)) co_return reply;
  int64_t limit = 0;
  if (!readPageSize(fields, &limit, &reply)) co_return reply;
  std::string_view cursorText;
  // The field must be present even for the first page, which is asked for with an empty string.
  if (!readStringView(fields, "cursor", &cursorText, &reply)) co_return reply;
  // Declared outside the block that decodes it, so the key's text lives as long as the cursor that
  // is given it.
  std::string cursorKey;
  storage::SummaryCursor cursor;
  if (!cursorText.empty()) {
    if (!decodeCursor(cursorText, &cursorKey, &cursor.id)) {
      co_return reply::error(400, "Missing or invalid field: cursor");
    }
    cursor.key = cursorKey;
  }
  // The fields first, then the session and the page, one read.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  // Must succeed before the listing, which takes the user id from call.caller. The same reader
  // serves both.
  if (!co_await authenticate(call, *reader, &reply)) co_return reply;

  static constexpr ListingSteps kSteps = {
      {"/api/notes/summaries query", "UNKNOWN-API-SUMMARIES-DBQUERY"},
      {"/api/notes/summaries row scan", "UNKNOWN-API-SUMMARIES-ROWSCAN"},
      {"/api/notes/summaries row iteration", "UNKNOWN-API-SUMMARIES-ROWERR"},
      "/api/notes/summaries row defer"};
  json::Writer writer;
  // At 256 bytes a note, the largest page reserves 128,000 bytes up front.
  writer.reserve(static_cast<size_t>(limit) * 256);
  // One row beyond the page tells whether another page follows.
  int64_t rows = 0;
  std::string next;
  // Kept outside the row callback so that its buffer is reused from row to row.
  std::string preview;
  const storage::ListingOutcome listed = co_await reader->listSummaries(
      call.caller.userId, order, cursorText.empty() ? nullptr : &cursor, limit + 1,
      [&](const storage::NoteExportRow& row) {
        // Counts the extra row as well, though nothing of it is written: with a limit of 2, a
        // third row leaves rows at 3, and the test after the listing sees that more follow.
        rows += 1;
        if (rows > limit) return;
        writer.beginObject();
        writer.plainKey("created");
        writer.string(row.created);
        writer.plainKey("edited");
        writer.string(row.edited);
        writer.plainKey("id");
        writer.integer(row.id);
        writer.plainKey("preview");
        previewOf(row.content, &preview);
        writer.string(preview);
        writer.plainKey("title");
        writer.string(row.title);
        writer.endObject();
        // The cursor comes from the last row shown, not the extra one, so the next page starts
        // right after it. It has to be made here, while the row is at hand, before it is known
        // whether another page follows.
        if (rows == limit) {
          // The key must be the text the rows are ordered by. Only titles are lowered from A to Z.
          next = encodeCursor(order == storage::SummaryOrder::kEdited    ? row.edited
                              : order == storage::SummaryOrder::kCreated ? row.created
                                                                         : row.title,
                              order == storage::SummaryOrder::kTitle, row.id);
        }
      });
  // Nothing has been sent yet, so a failure midway drops the rows already written and answers with
  // an error alone.
  if (!listed.status.ok()) co_return listingFailure(listed, kSteps);
  // By now the page is complete, so a failure in releasing the rows is only logged and the reply
  // stands.
  logReleaseFailure(listed, kSteps);
  std::string body = "{\"next\":";
  // A full page with no extra row has a cursor in next too, but it is dropped and null is sent.
  if (rows > limit) {
    json::appendString(body, next);
  } else {
    body.append("null");
  }
  body.append(",\"notes\":[");
  body.append(writer.take());
  body.append("]}");
  co_return reply::json(200, std::move(body));
}

}  // namespace qm::api
