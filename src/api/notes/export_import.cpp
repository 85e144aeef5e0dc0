// POST /api/exportnotes and POST /api/importnotes: every note of the caller with all its
// columns, and the reverse: a list of such notes, given as JSON text, added to the caller.
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "api/listing.h"
#include "api/notes/notes.h"
#include "api/reply.h"
#include "storage/database.h"
#include "storage/writer.h"

namespace qm::api {
namespace {

constexpr std::string_view kExportSql =
    "SELECT id, created, edited, title, content FROM notes WHERE creator = ? ORDER BY edited "
    "DESC";
constexpr std::string_view kImportSql =
    "INSERT INTO notes (creator, created, edited, title, content) VALUES (?, ?, ?, ?, ?)";

// Room for a typical export, so the reply buffer rarely grows while rows are written.
constexpr size_t kExportReserve = 64 * 1024;

// The columns an imported note takes from its element, in the insert's order.
constexpr std::array<std::string_view, 4> kImportedKeys = {"created", "edited", "title", "content"};
using ImportedNote = std::array<storage::Param, 4>;

// A value that can be stored in a note column: strings as text, numbers as doubles and
// booleans as 1 or 0. Absent keys, null, objects and arrays are refused, since a note
// holding NULL would make every later listing and export of the account fail.
std::optional<storage::Param> columnValue(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case boost::json::kind::string: {
      const boost::json::string& text = value->get_string();
      return storage::Param(std::string_view(text.data(), text.size()));
    }
    case boost::json::kind::double_:
      return storage::Param(value->get_double());
    case boost::json::kind::int64:
      return storage::Param(static_cast<double>(value->get_int64()));
    case boost::json::kind::uint64:
      return storage::Param(static_cast<double>(value->get_uint64()));
    case boost::json::kind::bool_:
      return storage::Param(int64_t{value->get_bool() ? 1 : 0});
    default:
      return std::nullopt;
  }
}

// Checks every element and collects its column values (pointing into `list`); false when
// any element cannot be stored whole.
bool collectNotes(const boost::json::array& list, std::vector<ImportedNote>* notes) {
  notes->reserve(list.size());
  for (const boost::json::value& element : list) {
    const boost::json::object* object = element.if_object();
    if (object == nullptr) return false;
    ImportedNote note;
    for (size_t i = 0; i < kImportedKeys.size(); ++i) {
      std::optional<storage::Param> column =
          columnValue(object->if_contains({kImportedKeys[i].data(), kImportedKeys[i].size()}));
      if (!column) return false;
      note[i] = *column;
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
  storage::Snapshot snapshot(storage::conn());  // the session and the notes, one read
  if (!authenticate(snapshot, token, &caller, &reply)) co_return reply;

  storage::Rows rows;
  Status status = snapshot.query(kExportSql, {caller.userId}, &rows);
  if (!status.ok()) {
    co_return reply::internalError("/api/exportnotes query", "UNKNOWN-API-EXPORTNOTES-DBQUERY",
                                   status.message());
  }

  static constexpr ListingSteps kSteps = {
      "/api/exportnotes row scan", "UNKNOWN-API-EXPORTNOTES-ROWSCAN",
      "/api/exportnotes row iteration", "UNKNOWN-API-EXPORTNOTES-ROWERR",
      "/api/exportnotes row defer"};
  co_return replyWithRows(rows, kExportReserve, kSteps,
                          [](const storage::Rows& row, json::Writer& writer) {
                            int64_t id = 0;
                            std::string_view created, edited, title, content;
                            Status read = row.readInt(0, &id);
                            if (read.ok()) read = row.readText(1, &created);
                            if (read.ok()) read = row.readText(2, &edited);
                            if (read.ok()) read = row.readText(3, &title);
                            if (read.ok()) read = row.readText(4, &content);
                            if (!read.ok()) return read;
                            writer.beginObject();
                            writer.key("content");
                            writer.string(content);
                            writer.key("created");
                            writer.string(created);
                            writer.key("edited");
                            writer.string(edited);
                            writer.key("id");
                            writer.integer(id);
                            writer.key("title");
                            writer.string(title);
                            writer.endObject();
                            return Status::Ok();
                          });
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
  if (!authenticate(token, &caller, &reply)) co_return reply;

  // Every element is checked before the first insert, so a bad one stores nothing. The list
  // lives in an arena, built and freed at once however many notes it holds.
  boost::json::monotonic_resource arena;
  std::optional<boost::json::value> parsed =
      json::parseValue(notesText, /*requireWholeText=*/true, &arena);
  fields = json::Fields();
  if (!parsed) co_return reply::error(400, "Invalid JSON");
  if (parsed->is_null()) co_return reply::success();
  if (!parsed->is_array()) co_return reply::error(400, "Invalid JSON");
  std::vector<ImportedNote> notes;
  if (!collectNotes(parsed->get_array(), &notes)) co_return reply::error(400, "Invalid JSON");
  if (notes.empty()) co_return reply::success();

  // One transaction: the import is stored whole or not at all. No quota test: an import may
  // take the account past it, and creations are then refused.
  Status status = co_await storage::onWriter([&] {
    return storage::conn().transaction([&](storage::Connection& connection) {
      for (const ImportedNote& note : notes) {
        Status inserted =
            connection.exec(kImportSql, {caller.userId, note[0], note[1], note[2], note[3]});
        if (!inserted.ok()) return inserted;
      }
      return Status::Ok();
    });
  });
  if (!status.ok()) {
    co_return reply::internalError("/api/importnotes Exec()", "UNKNOWN-API-IMPORTNOTES-DBINSERT",
                                   status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
