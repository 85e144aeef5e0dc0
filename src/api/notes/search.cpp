// POST /api/searchnotes: the caller's notes that hold every word of a query, newest first, each
// with a snippet and the places of the words in it.
//
// The engine's index hands over candidates, a batch at a time from the highest id down, and
// matchNote decides each, so every engine gives the same answer. Words too short for the index
// (or with no part it can look for) are matched among the candidates of the other words, or
// among all the account's notes when no word has such a part.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_writer.h"
#include "api/listing.h"
#include "api/notes/notes.h"
#include "api/notes/search_match.h"
#include "api/notes/search_query.h"
#include "api/reply.h"
#include "ground/search_words.h"
#include "storage/store.h"

namespace qm::api {
namespace {

constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 100;
// Candidates asked for at first without fragments: a scan's need not match.
constexpr int64_t kFirstScanBatch = 256;
// Each further batch doubles, up to this.
constexpr int64_t kLargestBatch = 4096;
constexpr size_t kSearchReserve = 8 * 1024;

// An optional whole-number field within [low, high]; false when present and anything else.
bool readOptionalWhole(const json::Fields& fields, std::string_view key, int64_t low, int64_t high,
                       int64_t* out) {
  const boost::json::value* value = fields.find(key);
  if (value == nullptr) return true;
  if (!value->is_number()) return false;
  const double number = value->to_number<double>();
  if (!std::isfinite(number) || std::trunc(number) != number) return false;
  // Compared as doubles first: a double beyond int64_t converts to nothing meaningful.
  if (number < static_cast<double>(low) || number > static_cast<double>(high)) return false;
  *out = static_cast<int64_t>(number);
  return *out >= low && *out <= high;
}

void writeHit(json::Writer& writer, int64_t id, std::string_view title, const SearchHit& hit) {
  writer.beginObject();
  writer.plainKey("id");
  writer.integer(id);
  writer.plainKey("matches");
  writer.beginArray();
  for (const auto& [start, length] : hit.matches) {
    writer.beginArray();
    writer.integer(start);
    writer.integer(length);
    writer.endArray();
  }
  writer.endArray();
  writer.plainKey("snippet");
  writer.string(hit.snippet);
  writer.plainKey("title");
  writer.string(title);
  writer.endObject();
}

}  // namespace

boost::asio::awaitable<http::Reply> searchNotes(Call& call) {
  http::Reply reply;
  const json::Fields& fields = call.fields;
  std::string_view text;
  if (!readStringView(fields, "query", &text, &reply)) co_return reply;
  SearchQuery query;
  if (std::string_view refused = readSearchQuery(text, &query); !refused.empty()) {
    co_return reply::error(400, refused);
  }
  int64_t limit = kDefaultLimit;
  if (!readOptionalWhole(fields, "limit", 1, kMaxLimit, &limit)) {
    co_return reply::error(400, "Limit must be a whole number from 1 to 100");
  }
  int64_t before = std::numeric_limits<int64_t>::max();
  if (!readOptionalWhole(fields, "before", 1, std::numeric_limits<int64_t>::max(), &before)) {
    co_return reply::error(400, "Before must be a note id: a whole number from 1 up");
  }
  // The session and the candidates, one read.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  if (!co_await authenticate(call, *reader, &reply)) co_return reply;
  const Caller& caller = call.caller;

  static constexpr ListingSteps kSteps = {
      {"/api/searchnotes query", "UNKNOWN-API-SEARCHNOTES-DBQUERY"},
      {"/api/searchnotes row scan", "UNKNOWN-API-SEARCHNOTES-ROWSCAN"},
      {"/api/searchnotes row iteration", "UNKNOWN-API-SEARCHNOTES-ROWERR"},
      "/api/searchnotes row defer"};
  const std::vector<std::string> fragments = indexFragments(query);
  const std::vector<std::string> shapes = asciiWordShapes(query);
  std::vector<std::string> runs;
  for (const std::u32string& word : query.words) {
    for (std::string& run : indexRuns(word)) runs.push_back(std::move(run));
  }
  json::Writer writer = beginListing(kSearchReserve);
  SearchHit hit;
  int64_t found = 0;
  // When the engine checks the words themselves (whole fragments, word shapes), its candidates
  // nearly all match, so the first batch is the page itself: each candidate more costs the
  // engine a read and a check of a whole note (measured: LIMIT 48 took 2 to 3 times as long as
  // LIMIT 20 for common words). Otherwise some will not match, and a batch more costs a
  // statement more.
  int64_t batch = fragments.empty()        ? kFirstScanBatch
                  : wordsAreChecked(query) ? limit
                                           : std::min(kLargestBatch, 2 * limit + 8);
  for (;;) {
    int64_t handed = 0;
    int64_t lowest = before;
    const storage::ListingOutcome outcome = co_await reader->searchNotesByWords(
        caller.userId, fragments, shapes, runs, before, batch,
        [&](const storage::SearchCandidateRow& row) {
          ++handed;
          lowest = row.id;
          if (found == limit || !matchNote(query, row.title, row.content, &hit)) return;
          writeHit(writer, row.id, row.title, hit);
          ++found;
        });
    if (!outcome.status.ok()) co_return listingFailure(outcome, kSteps);
    logReleaseFailure(outcome, kSteps);
    if (found == limit || handed < batch) break;
    before = lowest;
    batch = std::min(kLargestBatch, batch * 2);
  }
  writer.endArray();
  co_return reply::json(200, writer.take());
}

}  // namespace qm::api
