// The reply kinds every handler answers with, and the field steps that end a request
// early. Each step helper returns false after filling `reply` with the refusal, so a
// handler reads:   if (!readId(call.fields, "noteId", &noteId, &reply)) co_return reply;
// Any thread may call these; internalError() and logUnknown() write one log line each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/json_reader.h"

namespace qm::reply {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

http::Reply json(unsigned status, std::string body);
// 200 {"success":true}
http::Reply success();
// {"error": message} with the given status; nothing is logged.
http::Reply error(unsigned status, std::string_view message);
// Logs "[ERROR] Unknown in <context> at" <seconds>: <errorText>, then 500 with the
// internal-error message naming `code` and the bug-report address.
http::Reply internalError(std::string_view context, std::string_view code,
                          std::string_view errorText);
// The internal-error message for `code` (also used by the sign-up's post-insert check).
std::string internalErrorMessage(std::string_view code);
// The build's bug-report address.
std::string_view bugReportAddress();

}  // namespace qm::reply

namespace qm {

// Reads the body into fields, or fills 400 {"error":"Invalid JSON"}. Either way the body's
// bytes are released: the fields are all that is read from here on.
bool readBody(const http::Request& request, json::Fields* fields, http::Reply* reply);
// Read one typed field, or fill 400 {"error":"Missing or invalid field: NAME"}.
bool readString(const json::Fields& fields, std::string_view key, std::string* out,
                http::Reply* reply);
// The same without a copy: a view into `fields`, valid while they live.
bool readStringView(const json::Fields& fields, std::string_view key, std::string_view* out,
                    http::Reply* reply);
bool readNumber(const json::Fields& fields, std::string_view key, double* out, http::Reply* reply);
// A number field used as an id: truncated toward zero (see json::truncateToInt64).
bool readId(const json::Fields& fields, std::string_view key, int64_t* out, http::Reply* reply);

}  // namespace qm

namespace qm::reply {
// The log line of an unexpected failure alone: "[ERROR] Unknown in <context> at" <seconds>:
// <errorText>. For failures met after the reply is decided (closing a listing's rows).
void logUnknown(std::string_view context, std::string_view errorText);
}  // namespace qm::reply
