// Reading request bodies. A body is read as JSON whatever its content type says: one value
// after optional white space, the rest of the body ignored unchecked. It is refused when it
// is empty, malformed up to the end of that value, not an object (null alone is allowed and
// gives no fields), holds a number beyond the double range, or nests over 10000 levels.
// Invalid UTF-8 and unpaired surrogate escapes become U+FFFD; the last duplicate key wins.
// Every number is held as a double.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::json {

// Parses one JSON value from the start of `text` (after white space), ignoring whatever
// follows it. Numbers become doubles. Returns nothing for malformed text, numbers beyond the
// double range and nesting over 10000 levels. `requireWholeText` refuses anything but white
// space after the value (used where trailing characters are an error). The value is built in
// `storage`; a monotonic_resource there makes building and freeing large values cheap.
std::optional<boost::json::value> parseValue(std::string_view text, bool requireWholeText = false,
                                             boost::json::storage_ptr storage = {});

// The request fields of a body: an object's members (last duplicate wins), or none for null.
// Move-only: the values live in an arena that the Fields own.
class Fields {
 public:
  Fields();
  ~Fields();
  Fields(Fields&&) noexcept;
  Fields& operator=(Fields&&) noexcept;

  // False when the body is refused ("Invalid JSON"); `out` is then left as it was.
  static bool parse(std::string_view body, Fields* out);

  // Each reader returns false when the field is absent or of another JSON type.
  bool readString(std::string_view key, std::string* out) const;
  // The text without a copy, valid while these Fields live.
  bool readStringView(std::string_view key, std::string_view* out) const;
  bool readNumber(std::string_view key, double* out) const;
  const boost::json::value* find(std::string_view key) const;

 private:
  struct Document;
  std::unique_ptr<Document> document_;  // none when the body was null
};

// Converts a JSON number to a signed 64-bit id: truncation toward zero; a value whose integer
// part lies outside the signed 64-bit range gives INT64_MIN.
int64_t truncateToInt64(double value);

}  // namespace qm::json
