// The request body reader and its field readers. For any bytes: the body is accepted exactly
// when its first JSON value is an object or null; white space before it and any bytes after
// it change nothing; every member is found by its key with the value read by parseValue;
// the typed readers agree with the value's type; ids truncate as the reference below does.
// Where the library's own default parser reads the body whole (so it holds no invalid UTF-8
// and no unpaired surrogate) and all its numbers are finite, the reader gives the same value,
// numbers within rounding.
// The first input byte picks a key length, so the readers are also asked for keys that the
// body may or may not hold.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "fuzz_support.h"

namespace {

using qm::fuzz::check;
using qm::json::Fields;

// Truncation toward zero into int64, computed in the 64-bit mantissa of long double, where
// every int64 is exact; anything outside the range (NaN too) is INT64_MIN.
int64_t referenceTruncate(double value) {
  const long double whole = truncl(static_cast<long double>(value));
  if (!(whole >= -9223372036854775808.0L && whole <= 9223372036854775807.0L)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(whole);
}

bool sameNumber(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

// The readers' answers for `key` against the value that `object` holds for it.
void checkReaders(const Fields& fields, const boost::json::object* object, std::string_view key) {
  const boost::json::value* expected =
      object == nullptr ? nullptr : object->if_contains({key.data(), key.size()});
  const boost::json::value* found = fields.find(key);
  check((expected == nullptr) == (found == nullptr), "find() disagrees about a key", key);
  if (expected == nullptr) return;
  check(*found == *expected, "find() gives another value", key);

  std::string text = "unchanged";
  const bool isString = fields.readString(key, &text);
  check(isString == expected->is_string(), "readString() disagrees about the type", key);
  if (isString) {
    const boost::json::string& want = expected->get_string();
    check(text == std::string_view(want.data(), want.size()), "readString() gives other text");
  }
  double number = 7.5;
  const bool isNumber = fields.readNumber(key, &number);
  check(isNumber == expected->is_number(), "readNumber() disagrees about the type", key);
  if (isNumber) {
    // The reader holds every number as a double.
    check(expected->is_double(), "a number was not held as a double", key);
    check(sameNumber(number, expected->get_double()), "readNumber() gives another number");
    check(qm::json::truncateToInt64(number) == referenceTruncate(number),
          "truncateToInt64() differs from the reference");
  }
}

bool finiteNumbers(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (!finiteNumbers(member.value())) return false;
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (!finiteNumbers(element)) return false;
    }
  } else if (value.is_double()) {
    return std::isfinite(value.get_double());
  }
  return true;
}

// Whether any number token of the text (outside strings) lies beyond the double range. The
// library reads such a number as infinity, which a later duplicate key may then hide.
bool hasOverflowingNumber(std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() &&
             std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      const std::string number(text.substr(i, end - i));
      if (std::isinf(std::strtod(number.c_str(), nullptr))) return true;
      i = end - 1;
    }
  }
  return false;
}

// `ours` (every number a double, correctly rounded) against the library's value, whose
// doubles may be off by a unit in the last place.
bool sameValue(const boost::json::value& ours, const boost::json::value& theirs) {
  if (theirs.is_number()) {
    if (!ours.is_double()) return false;
    const double expected = theirs.to_number<double>();
    const double got = ours.get_double();
    if (!theirs.is_double()) return got == expected;
    return got == expected || std::fabs(got - expected) <= 4e-16 * std::fabs(expected);
  }
  if (ours.kind() != theirs.kind()) return false;
  if (const auto* object = theirs.if_object()) {
    const auto& mine = ours.get_object();
    if (mine.size() != object->size()) return false;
    for (const auto& member : *object) {
      const boost::json::value* found = mine.if_contains(member.key());
      if (found == nullptr || !sameValue(*found, member.value())) return false;
    }
    return true;
  }
  if (const auto* array = theirs.if_array()) {
    const auto& mine = ours.get_array();
    if (mine.size() != array->size()) return false;
    for (size_t i = 0; i < array->size(); ++i) {
      if (!sameValue(mine[i], (*array)[i])) return false;
    }
    return true;
  }
  return ours == theirs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t keyLength = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 16;
  const std::string_view askedKey = input.substr(input.empty() ? 0 : 1, keyLength);
  const std::string_view body = input.substr(std::min(input.size(), 1 + keyLength));

  Fields fields;
  const bool accepted = Fields::parse(body, &fields);
  const std::optional<boost::json::value> value = qm::json::parseValue(body);
  const bool objectOrNull = value && (value->is_object() || value->is_null());
  check(accepted == objectOrNull, "parse() and parseValue() disagree", body);

  // Leading white space is skipped and bytes after the first value are never looked at.
  const std::string spaced = " \t\r\n" + std::string(body);
  Fields ignored;
  check(Fields::parse(spaced, &ignored) == accepted, "leading white space changed the verdict");
  if (value && (value->is_object() || value->is_array())) {
    const std::string tailed = std::string(body) + "\xFF\"\\u}]x";
    const std::optional<boost::json::value> again = qm::json::parseValue(tailed);
    check(again && *again == *value, "bytes after the value changed it", body);
  }
  if (value) {
    const std::optional<boost::json::value> whole = qm::json::parseValue(body, true);
    if (whole) check(*whole == *value, "requireWholeText read another value", body);
  }

  boost::json::parse_options deep;
  deep.max_depth = 10000;
  boost::system::error_code libraryError;
  const boost::json::value library = boost::json::parse(body, libraryError, {}, deep);
  // The library reads 0e400 as NaN; such values prove nothing either way.
  if (!libraryError && !hasOverflowingNumber(body) && finiteNumbers(library)) {
    const std::optional<boost::json::value> whole = qm::json::parseValue(body, true);
    check(whole.has_value(), "a body the library reads was refused", body);
    check(sameValue(*whole, library), "the value differs from the library's", body);
  }

  if (!accepted) {
    check(!fields.find(askedKey), "a refused body left fields behind");
    return 0;
  }
  const boost::json::object* object = value->if_object();
  checkReaders(fields, object, askedKey);
  if (object != nullptr) {
    for (const auto& member : *object) {
      checkReaders(fields, object, std::string_view(member.key().data(), member.key().size()));
    }
  }
  // A moved-from and a moved-to Fields behave.
  Fields moved = std::move(fields);
  checkReaders(moved, object, askedKey);
  return 0;
}
