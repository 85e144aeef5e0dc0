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

// Room for a typical export, so the reply buffer rarely grows while rows are written.
constexpr size_t kExportReserve = 64 * 1024;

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

boost::asio::awaitable<http::Reply> exportNotes(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string token;
  if (!readString(fields, "secretKey", &token, &reply)) co_return reply;
  Caller caller;
  // The session and the notes, one read.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  if (!co_await authenticate(*reader, token, &caller, &reply)) co_return reply;

  static constexpr ListingSteps kSteps = {
      {"/api/exportnotes query", "UNKNOWN-API-EXPORTNOTES-DBQUERY"},
      {"/api/exportnotes row scan", "UNKNOWN-API-EXPORTNOTES-ROWSCAN"},
      {"/api/exportnotes row iteration", "UNKNOWN-API-EXPORTNOTES-ROWERR"},
      "/api/exportnotes row defer"};
  json::Writer writer = beginListing(kExportReserve);
  const storage::ListingOutcome listed =
      co_await reader->exportNotes(caller.userId, [&](const storage::NoteExportRow& row) {
        writer.beginObject();
        writer.key("content");
        writer.string(row.content);
        writer.key("created");
        writer.string(row.created);
        writer.key("edited");
        writer.string(row.edited);
        writer.key("id");
        writer.integer(row.id);
        writer.key("title");
        writer.string(row.title);
        writer.endObject();
      });
  co_return listingReply(listed, writer, kSteps);
}

boost::asio::awaitable<http::Reply> importNotes(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string token;
  if (!readString(fields, "secretKey", &token, &reply)) co_return reply;
  // The note list can be as large as the body: it is parsed where the fields hold it, and
  // the fields go as soon as it is.
  std::string_view notesText;
  if (!readStringView(fields, "notes", &notesText, &reply)) co_return reply;
  Caller caller;
  if (!co_await authenticate(token, &caller, &reply)) co_return reply;

  // Every element is checked before the first insert, so a bad one stores nothing. The list
  // lives in an arena, built and freed at once however many notes it holds.
  boost::json::monotonic_resource arena;
  std::optional<boost::json::value> parsed =
      json::parseValue(notesText, /*requireWholeText=*/true, &arena);
  fields = json::Fields();
  if (!parsed) co_return reply::error(400, "Invalid JSON");
  if (parsed->is_null()) co_return reply::success();
  if (!parsed->is_array()) co_return reply::error(400, "Invalid JSON");
  std::vector<storage::ImportedNote> notes;
  if (!collectNotes(parsed->get_array(), &notes)) co_return reply::error(400, "Invalid JSON");
  if (notes.empty()) co_return reply::success();

  // One write: the import is stored whole or not at all. No quota test: an import may take
  // the account past it, and creations are then refused.
  Status status = co_await storage::store().importNotes(caller.userId, notes);
  if (!status.ok()) {
    co_return reply::internalError("/api/importnotes Exec()", "UNKNOWN-API-IMPORTNOTES-DBINSERT",
                                   status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
