/*
 * Builds the JSON replies and reads the typed fields of a request. The success and error builders
 * all go through json(), which sets the content type. A handler's path starts with readBody, which
 * fills the fields that the other readers take from; each reader either gives its value or leaves
 * a finished 400 reply.
 */
#include "api/reply.h"

#include "api/internal_errors.h"
#include "api/json_writer.h"
#include "ground/log.h"

namespace qm::reply {

http::Reply json(unsigned status, std::string body) {
  return http::Reply{status, kJsonType, std::move(body)};
}

http::Reply success() { return json(200, "{\"success\":true}"); }

http::Reply error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::appendString(body, message);
  body.push_back('}');
  return json(status, std::move(body));
}

std::string_view bugReportAddress() { return QUILLMERE_BUG_REPORT_URL; }

std::string internalErrorMessage(std::string_view code) {
  std::string message = "Something went wrong on our end. Please report this bug at ";
  message.append(bugReportAddress());
  message.append(" and refer to the documentation for more info. Your error code is: ");
  message.append(code);
  return message;
}

// The context and the time form the head of the line; the error text follows as its own argument.
void logUnknown(std::string_view context, std::string_view errorText) {
  std::string head = "[ERROR] Unknown in ";
  head.append(context);
  head.append(" at");
  log::write(head, log::secondsColon(), errorText);
}

// The error text goes to the log only. The client sees just the code, which is also what the
// failure is counted under.
http::Reply internalError(std::string_view context, std::string_view code,
                          std::string_view errorText) {
  logUnknown(context, errorText);
  api::countInternalError(code);
  return error(500, internalErrorMessage(code));
}

}  // namespace qm::reply

namespace qm {

namespace {
// Shared by the field readers, so a missing field and one of the wrong type get the same text,
// such as "Missing or invalid field: noteId".
http::Reply missingField(std::string_view key) {
  std::string message = "Missing or invalid field: ";
  message.append(key);
  return reply::error(400, message);
}
}  // namespace

bool readBody(const http::Request& request, json::Fields* fields, http::Reply* reply) {
  const bool parsed = json::Fields::parse(request.body(), fields);
  // Must come after the parse, which reads these bytes, and before the result is tested, so that
  // they are released for invalid JSON as well.
  request.releaseBody();  // handlers read the fields from here on, never the bytes
  if (parsed) return true;
  *reply = reply::error(400, "Invalid JSON");
  return false;
}

bool readString(const json::Fields& fields, std::string_view key, std::string* out,
                http::Reply* reply) {
  if (fields.readString(key, out)) return true;
  *reply = missingField(key);
  return false;
}

bool readStringView(const json::Fields& fields, std::string_view key, std::string_view* out,
                    http::Reply* reply) {
  if (fields.readStringView(key, out)) return true;
  *reply = missingField(key);
  return false;
}

bool readNumber(const json::Fields& fields, std::string_view key, double* out, http::Reply* reply) {
  if (fields.readNumber(key, out)) return true;
  *reply = missingField(key);
  return false;
}

// A fraction is no refusal here: 12.9 is read as 12. When the field cannot be read, *out keeps its
// value.
bool readId(const json::Fields& fields, std::string_view key, int64_t* out, http::Reply* reply) {
  double number = 0;
  if (!readNumber(fields, key, &number, reply)) return false;
  *out = json::truncateToInt64(number);
  return true;
}

}  // namespace qm
