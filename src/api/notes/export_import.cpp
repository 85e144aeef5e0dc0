// POST /api/exportnotes and POST /api/importnotes: every note of the caller with all its
// columns, and the reverse: a list of such notes, given as JSON text, added to the caller.
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "api/listing.h"
#include "api/notes/notes.h"
#include "api/reply.h"
#include "storage/store.h"

namespace qm::api {
namespace {

// The columns an imported note takes from its element, in the insert's order.
constexpr std::array<std::string_view, 4> kImportedKeys = {"created", "edited", "title", "content"};
constexpr std::array<storage::Value storage::ImportedNote::*, 4> kImportedColumns = {
    &storage::ImportedNote::created, &storage::ImportedNote::edited, &storage::ImportedNote::title,
    &storage::ImportedNote::content};

// A value that can be stored in a note column: strings as text, numbers as doubles and
// booleans as 1 or 0. Absent keys, null, objects and arrays are refused, since a note
// holding NULL would make every later listing and export of the account fail.
std::optional<storage::Value> columnValue(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case boost::json::kind::string: {
      const boost::json::string& text = value->get_string();
      return storage::Value(std::string_view(text.data(), text.size()));
    }
    case boost::json::kind::double_:
      return storage::Value(value->get_double());
    case boost::json::kind::int64:
      return storage::Value(static_cast<double>(value->get_int64()));
    case boost::json::kind::uint64:
      return storage::Value(static_cast<double>(value->get_uint64()));
    case boost::json::kind::bool_:
      return storage::Value(int64_t{value->get_bool() ? 1 : 0});
    default:
      return std::nullopt;
  }
}

// Checks every element and collects its column values (pointing into `list`); false when
// any element cannot be stored whole.
bool collectNotes(const boost::json::array& list, std::vector<storage::ImportedNote>* notes) {
  notes->reserve(list.size());
  for (const boost::json::value& element : list) {
    const boost::json::object* object = element.if_object();
    if (object == nullptr) return false;
    storage::ImportedNote note;
    for (size_t i = 0; i < kImportedKeys.size(); ++i) {
      std::optional<storage::Value> column =
          columnValue(object->if_contains({kImportedKeys[i].data(), kImportedKeys[i].size()}));
      if (!column) return false;
      note.*kImportedColumns[i] = *column;
    }
    notes->push_back(note);
  }
  return true;
}

}  // namespace

namespace {

constexpr ListingSteps kExportSteps = {
    {"/api/exportnotes query", "UNKNOWN-API-EXPORTNOTES-DBQUERY"},
    {"/api/exportnotes row scan", "UNKNOWN-API-EXPORTNOTES-ROWSCAN"},
    {"/api/exportnotes row iteration", "UNKNOWN-API-EXPORTNOTES-ROWERR"},
    "/api/exportnotes row defer"};

// Pauses the export whenever a chunk of the reply is ready, until it has been sent.
class ChunkPause final : public storage::ListingPause {
 public:
  explicit ChunkPause(http::BodyWriter& out) : out_(out) {}
  bool wanted() const override { return out_.full(); }
  storage::Async<bool> wait() override {
    const bool sent = co_await out_.flush();
    if (!sent) clientGone_ = true;
    co_return sent;
  }
  bool clientGone() const { return clientGone_; }

 private:
  http::BodyWriter& out_;
  bool clientGone_ = false;
};

// Writes the export into `out` as its rows are read. The read view goes when the rows do.
boost::asio::awaitable<http::StreamEnd> streamExport(std::unique_ptr<storage::Reader> reader,
                                                     int64_t userId, http::BodyWriter& out) {
  json::Writer writer(out.buffer());
  writer.beginArray();
  ChunkPause pause(out);
  const storage::ListingOutcome listed = co_await reader->exportNotesPausing(
      userId,
      [&](const storage::NoteExportRow& row) {
        writer.beginObject();
        writer.plainKey("content");
        writer.string(row.content);
        writer.plainKey("created");
        writer.string(row.created);
        writer.plainKey("edited");
        writer.string(row.edited);
        writer.plainKey("id");
        writer.integer(row.id);
        writer.plainKey("title");
        writer.string(row.title);
        writer.endObject();
      },
      pause);
  reader.reset();
  if (pause.clientGone()) co_return http::StreamEnd::clientGone();
  if (!listed.status.ok()) {
    http::Reply failure = listingFailure(listed, kExportSteps);
    co_return http::StreamEnd::failure(failure.status, std::move(failure.body));
  }
  writer.endArray();
  logReleaseFailure(listed, kExportSteps);
  co_return http::StreamEnd::done();
}

}  // namespace

boost::asio::awaitable<http::Reply> exportNotes(Call& call) {
  // The session and the notes, one read.
  // The reply is written while the notes are read, so that no account's export has to fit in
  // memory. Its first chunk is held back until it is full: an export that fails before then
  // still answers its internal-error reply, and one that fits is answered whole, as any reply.
  http::Reply reply = reply::json(200, {});
  auto handedOver = std::make_shared<std::unique_ptr<storage::Reader>>(std::move(call.reader));
  reply.stream = [handedOver, userId = call.caller.userId](http::BodyWriter& out) {
    return streamExport(std::move(*handedOver), userId, out);
  };
  co_return reply;
}

boost::asio::awaitable<http::Reply> importNotes(Call& call) {
  http::Reply reply;
  // The note list can be as large as the body: it is parsed where the fields hold it, and
  // the fields go as soon as it is.
  std::string_view notesText;
  if (!readStringView(call.fields, "notes", &notesText, &reply)) co_return reply;
  if (!co_await authenticate(call, &reply)) co_return reply;

  // Every element is checked before the first insert, so a bad one stores nothing. The list
  // lives in an arena, built and freed at once however many notes it holds.
  boost::json::monotonic_resource arena;
  std::optional<boost::json::value> parsed =
      json::parseValue(notesText, /*requireWholeText=*/true, &arena);
  call.fields = json::Fields();
  call.token = {};  // it pointed into the fields
  if (!parsed) co_return reply::error(400, "Invalid JSON");
  if (parsed->is_null()) co_return reply::success();
  if (!parsed->is_array()) co_return reply::error(400, "Invalid JSON");
  std::vector<storage::ImportedNote> notes;
  if (!collectNotes(parsed->get_array(), &notes)) co_return reply::error(400, "Invalid JSON");
  if (notes.empty()) co_return reply::success();

  // One write: the import is stored whole or not at all. No quota test: an import may take
  // the account past it, and creations are then refused.
  Status status = co_await storage::store().importNotes(call.caller.userId, notes);
  if (!status.ok()) {
    co_return reply::internalError("/api/importnotes Exec()", "UNKNOWN-API-IMPORTNOTES-DBINSERT",
                                   status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
