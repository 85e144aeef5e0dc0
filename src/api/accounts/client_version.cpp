/*
 * Turns the version header into the two flags of ClientVersion. checkClientVersion fetches the
 * text and parseClientVersion resets the result, checks the syntax, then converts; the flags are
 * set last, so an error leaves both false.
 */
#include "api/accounts/client_version.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace qm::api {

namespace {

constexpr int64_t kVersionTwo = 200;

// False for empty text, which is how a lone "+" or "-" gets refused once its sign is removed.
bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string quoted(std::string_view value) {
  std::string text = "\"";
  text.append(value);
  text.push_back('"');
  return text;
}

}  // namespace

Status parseClientVersion(std::string_view value, ClientVersion* out) {
  *out = ClientVersion{};
  if (value.empty()) return Status::Ok();

  // from_chars takes a leading "-" but not "+", so the sign is checked here and the digits
  // are checked separately to keep "+-5" and "-+5" out.
  std::string_view number = value;
  bool negative = false;
  if (number.front() == '+' || number.front() == '-') {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (!isDigits(number)) {
    return Status::Error("invalid version header " + quoted(value) + ": not a decimal integer");
  }
  // A negative number keeps its "-" for from_chars, so -9223372036854775808 parses although its
  // digits alone would overflow; "+200" is passed as "200".
  std::string_view digits = negative ? value : number;
  int64_t version = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (error == std::errc::result_out_of_range) {
    return Status::Error("invalid version header " + quoted(value) + ": value out of range");
  }
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return Status::Error("invalid version header " + quoted(value) + ": not a decimal integer");
  }
  out->announced = true;
  // "0200" gives 200 and enables version 2; "199" and "-5" count as announced but do not.
  out->enableAPIVersion2 = version >= kVersionTwo;
  return Status::Ok();
}

Status checkClientVersion(const http::Request& request, ClientVersion* out) {
  return parseClientVersion(request.header(kVersionHeader), out);
}

}  // namespace qm::api
