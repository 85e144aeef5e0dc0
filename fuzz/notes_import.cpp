// The import of notes, through its route handler with a real database: the input is the
// text of the field `notes`. Whatever the text:
// - a text that is not JSON, not an array (null counts as an empty one) or has trailing
//   characters gets 400 "Invalid JSON" and stores nothing;
// - a 200 stores every element, in order, each column bound by its JSON type (text, real,
//   integer 1/0, NULL for null or absent);
// - any other reply stores a prefix of the elements (none, when the import is atomic);
// - an element with an object or a list among its four columns is never stored whole with 200,
//   and a list of objects whose four columns are all texts, numbers or booleans always is.
// The account's notes are removed after each input.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "api/routes.h"
#include "fuzz_support.h"
#include "storage/sqlite/database.h"

namespace {

namespace bj = boost::json;
using qm::fuzz::check;

constexpr std::array<std::string_view, 4> kColumns = {"created", "edited", "title", "content"};

// A stored column: SQLite's type name and the value as SQLite writes it as text.
struct Stored {
  std::string type;
  std::string text;
};

std::vector<std::array<Stored, 4>> storedNotes(int64_t userId) {
  std::vector<std::array<Stored, 4>> notes;
  qm::storage::sqlite::Rows rows;
  const qm::Status status = qm::storage::sqlite::processDatabase().query(
      "SELECT typeof(created), created, typeof(edited), edited, typeof(title), title, "
      "typeof(content), content FROM notes WHERE creator = ? ORDER BY id",
      {userId}, &rows);
  check(status.ok(), "listing the stored notes failed", status.message());
  while (rows.next()) {
    std::array<Stored, 4> note;
    for (int i = 0; i < 4; ++i) {
      rows.readText(2 * i, &note[i].type);
      if (note[i].type != "null") rows.readText(2 * i + 1, &note[i].text);
    }
    notes.push_back(note);
  }
  check(rows.iterationStatus().ok(), "stepping the stored notes failed");
  rows.close();
  return notes;
}

// Whether a stored column holds what the element's value binds as.
bool storedAs(const bj::value* value, const Stored& stored) {
  if (value == nullptr || value->is_null()) return stored.type == "null";
  if (value->is_string()) {
    const bj::string& text = value->get_string();
    return stored.type == "text" && stored.text == std::string_view(text.data(), text.size());
  }
  // The columns have TEXT affinity, so SQLite stores a bound number as its text.
  const bool textOrNumber =
      stored.type == "text" || stored.type == "real" || stored.type == "integer";
  if (value->is_bool()) return textOrNumber && stored.text == (value->get_bool() ? "1" : "0");
  if (value->is_number()) {
    // A real becomes text with 15 significant digits; compare at that precision.
    if (!textOrNumber) return false;
    const double expected = value->to_number<double>();
    const double got = std::strtod(stored.text.c_str(), nullptr);
    return got == expected || std::fabs(got - expected) <= 1e-14 * std::fabs(expected);
  }
  return false;  // objects and lists cannot be stored
}

const bj::value* column(const bj::value& element, std::string_view key) {
  const bj::object* object = element.if_object();
  return object == nullptr ? nullptr : object->if_contains({key.data(), key.size()});
}

bool storable(const bj::value& element) {
  if (!element.is_object()) return false;
  for (std::string_view key : kColumns) {
    const bj::value* value = column(element, key);
    if (value == nullptr || !(value->is_string() || value->is_number() || value->is_bool())) {
      return false;
    }
  }
  return true;
}

bool holdsStructure(const bj::value& element) {
  if (!element.is_object()) return false;
  for (std::string_view key : kColumns) {
    const bj::value* value = column(element, key);
    if (value != nullptr && (value->is_object() || value->is_array())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::prepareServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context context(1);
  const qm::fuzz::Prepared& prepared = qm::fuzz::prepareServer();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  qm::json::Writer body;
  body.beginObject();
  body.key("notes");
  body.string(input);
  body.key("secretKey");
  body.string(qm::fuzz::kToken);
  body.endObject();
  qm::http::RawRequest raw{boost::beast::http::verb::post, "/api/importnotes", 11};
  raw.body() = body.take();
  raw.prepare_payload();

  // The handler sees the text as the body reader decodes it (invalid UTF-8 repaired).
  qm::json::Fields fields;
  std::string notesText;
  check(qm::json::Fields::parse(raw.body(), &fields) && fields.readString("notes", &notesText),
        "the request body does not read back");
  const std::optional<bj::value> list = qm::json::parseValue(notesText, true);
  const bool isList = list && (list->is_array() || list->is_null());
  const size_t elementCount = isList && list->is_array() ? list->get_array().size() : 0;

  const qm::http::Request request{raw, "/api/importnotes", {}};
  // Through the route's entry, so that its shared opening steps run as they do when served.
  static const qm::http::Route& route = [] {
    for (const qm::http::Route& entry : qm::http::routeTable()) {
      if (entry.path == "/api/importnotes") return std::cref(entry);
    }
    std::abort();
  }();
  qm::api::Call call(request, route.sessionCode);
  const qm::http::Reply reply = qm::fuzz::runToEnd(context, qm::http::answer(route, call));
  const auto stored = storedNotes(prepared.userId);

  check(reply.status == 200 || reply.status == 400 || reply.status == 500, "an unexpected status",
        reply.body);
  if (!isList) {
    check(reply.status == 400 && reply.body == R"({"error":"Invalid JSON"})",
          "a text that is not a list was not refused", notesText);
  }
  check(stored.size() <= elementCount, "more notes stored than the list holds");
  for (size_t i = 0; i < stored.size(); ++i) {
    for (size_t c = 0; c < kColumns.size(); ++c) {
      check(storedAs(column(list->get_array()[i], kColumns[c]), stored[i][c]),
            "a stored column differs from the element", notesText);
    }
  }
  if (reply.status == 200) {
    check(stored.size() == elementCount, "a 200 did not store every element", notesText);
    check(reply.body == R"({"success":true})", "a 200 without the success body", reply.body);
  }
  if (isList && list->is_array()) {
    bool allStorable = true;
    for (const bj::value& element : list->get_array()) {
      allStorable = allStorable && storable(element);
      check(!(holdsStructure(element) && reply.status == 200),
            "an element holding an object or list was stored", notesText);
    }
    check(!allStorable || reply.status == 200, "a list of plain notes was refused", reply.body);
  }

  const qm::Status removed = qm::storage::sqlite::processDatabase().exec(
      "DELETE FROM notes WHERE creator = ?", {prepared.userId});
  check(removed.ok(), "removing the notes failed", removed.message());
  return 0;
}
