#include "api/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "ground/utf8.h"

namespace qm::json {
namespace {

constexpr size_t kMaxDepth = 10000;

// Converts the text of a JSON number with correct rounding (the parser's own estimate can be
// off by a couple of units in the last place). `estimate` is only used to tell an overflow,
// which is refused, from an underflow, which reads as zero of the number's sign.
bool convertNumber(std::string_view text, double estimate, double* out) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *out);
  if (error == std::errc() && stop == end) return true;
  if (error == std::errc::result_out_of_range && std::fabs(estimate) < 1.0) {
    *out = text.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Builds the value from the parser's events, holding every number as a double.
class ValueBuilder {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  explicit ValueBuilder(boost::json::storage_ptr storage) : stack_({}, scratch_, sizeof(scratch_)) {
    stack_.reset(std::move(storage));
  }

  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t size, boost::json::error_code&) {
    stack_.push_object(size);  // keeps the last of duplicate keys
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t size, boost::json::error_code&) {
    stack_.push_array(size);
    return true;
  }
  bool on_key_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_key(boost::json::string_view last, size_t, boost::json::error_code&) {
    stack_.push_key(last);
    return true;
  }
  bool on_string_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_string(boost::json::string_view last, size_t, boost::json::error_code&) {
    stack_.push_string(last);
    return true;
  }
  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    numberText_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(int64_t number, boost::json::string_view last, boost::json::error_code&) {
    // Exact conversion but for the sign of -0, which the integer has lost.
    const std::string_view text = takeNumberText(last);
    const bool negativeZero = number == 0 && text.front() == '-';
    stack_.push_double(negativeZero ? -0.0 : static_cast<double>(number));
    return true;
  }
  bool on_uint64(uint64_t number, boost::json::string_view last, boost::json::error_code&) {
    takeNumberText(last);
    stack_.push_double(static_cast<double>(number));
    return true;
  }
  bool on_double(double estimate, boost::json::string_view last, boost::json::error_code& ec) {
    double number;
    if (!convertNumber(takeNumberText(last), estimate, &number)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    stack_.push_double(number);
    return true;
  }
  bool on_bool(bool value, boost::json::error_code&) {
    stack_.push_bool(value);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // The whole text of the number just ended. It arrives in parts only when the parser is
  // fed in pieces, which this file never does, but the parts are kept in case.
  std::string_view takeNumberText(boost::json::string_view last) {
    if (numberText_.empty()) return {last.data(), last.size()};
    finishedNumber_.assign(numberText_).append(last.data(), last.size());
    numberText_.clear();
    return finishedNumber_;
  }

  // The value stack's first storage, so that small bodies need no allocation for it.
  unsigned char scratch_[1024];
  boost::json::value_stack stack_;
  std::string numberText_;
  std::string finishedNumber_;
};

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One parse of `text` as it stands.
std::optional<boost::json::value> parseOnce(std::string_view text, bool requireWholeText,
                                            const boost::json::storage_ptr& storage) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;  // nesting is tracked on the heap, never on the C++ stack
  boost::json::basic_parser<ValueBuilder> parser(options, storage);
  boost::json::error_code error;
  // more=false: the text is complete, and the parser stops at the end of the first value.
  size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (error || !parser.done()) return std::nullopt;
  if (requireWholeText) {
    for (; used < text.size(); ++used) {
      if (!isWhiteSpace(text[used])) return std::nullopt;
    }
  }
  return parser.handler().release();
}

// Reads four hex digits at text[at..at+4) as a UTF-16 code unit, or -1.
int hexUnit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites what the parser would refuse but a body may hold: invalid UTF-8 (one U+FFFD per
// maximal subpart) and, inside strings, \u escapes of surrogates that are not a high one
// directly followed by a low one (each becomes \uFFFD). Returns false when nothing needed
// rewriting, so the caller need not parse again. Bytes past the first value are rewritten
// too; they are ignored either way.
bool repairText(std::string_view text, std::string* out) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t copied = 0;  // text[0..copied) is in *out already
  bool repaired = false;
  const auto replace = [&](size_t at, size_t length, std::string_view replacement) {
    if (!repaired) {
      out->clear();
      out->reserve(size + size / 8 + 16);
      repaired = true;
    }
    out->append(text.data() + copied, at - copied);
    out->append(replacement);
    copied = at + length;
  };

  bool inString = false;
  size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::nextSequence(bytes + i, bytes + size);
      if (!sequence.valid) replace(i, sequence.length, "\xEF\xBF\xBD");
      i += sequence.length;
    } else if (c == '"') {
      inString = !inString;
      ++i;
    } else if (c == '\\' && inString) {
      if (i + 1 < size && text[i + 1] == 'u') {
        const int unit = hexUnit(text, i + 2);
        if (unit < 0xD800 || unit > 0xDFFF) {
          i += unit < 0 ? 2 : 6;  // a plain \uXXXX, or a bad one the parser refuses
        } else if (isHighSurrogate(unit) && text.substr(i + 6, 2) == "\\u" &&
                   isLowSurrogate(hexUnit(text, i + 8))) {
          i += 12;
        } else {
          replace(i, 6, "\\uFFFD");
          i += 6;
        }
      } else {
        i += 2;  // the escaped character, which may be a quote or a backslash
      }
    } else {
      ++i;
    }
  }
  if (!repaired) return false;
  out->append(text.data() + copied, size - copied);
  return true;
}

// Parses as it stands first: a body that parses needs no repair, since the parser refuses
// every byte the repair would change inside the first value. Only a refused text is scanned,
// and parsed again when the scan changed something.
template <typename Attempt>
auto parseRepaired(std::string_view text, Attempt attempt) -> decltype(attempt(text)) {
  if (auto result = attempt(text)) return result;
  std::string repaired;
  if (!repairText(text, &repaired)) return {};
  return attempt(repaired);
}

}  // namespace

std::optional<boost::json::value> parseValue(std::string_view text, bool requireWholeText,
                                             boost::json::storage_ptr storage) {
  return parseRepaired(text, [&](std::string_view candidate) {
    return parseOnce(candidate, requireWholeText, storage);
  });
}

// The parsed body with the arena it lives in. Values in a monotonic arena are freed all at
// once, without walking them, however deep they nest.
struct Fields::Document {
  static constexpr size_t kInitialBytes = 2048;  // a typical body fits: a token and a title

  Document() {}  // user-provided, so that make_unique does not zero `initial`

  alignas(std::max_align_t) unsigned char initial[kInitialBytes];
  boost::json::monotonic_resource arena{initial, kInitialBytes};
  boost::json::value root = boost::json::value(boost::json::storage_ptr(&arena));
};

Fields::Fields() = default;
Fields::~Fields() = default;
Fields::Fields(Fields&&) noexcept = default;
Fields& Fields::operator=(Fields&&) noexcept = default;

bool Fields::parse(std::string_view body, Fields* out) {
  std::unique_ptr<Document> document =
      parseRepaired(body, [](std::string_view candidate) -> std::unique_ptr<Document> {
        auto attempt = std::make_unique<Document>();
        std::optional<boost::json::value> root =
            parseOnce(candidate, /*requireWholeText=*/false, &attempt->arena);
        if (!root) return nullptr;
        attempt->root = std::move(*root);  // same arena: moved, not copied
        return attempt;
      });
  if (!document) return false;
  if (document->root.is_null()) {
    out->document_.reset();
    return true;
  }
  if (!document->root.is_object()) return false;
  out->document_ = std::move(document);
  return true;
}

const boost::json::value* Fields::find(std::string_view key) const {
  if (!document_) return nullptr;
  return document_->root.get_object().if_contains({key.data(), key.size()});
}

bool Fields::readString(std::string_view key, std::string* out) const {
  const boost::json::value* value = find(key);
  if (value == nullptr || !value->is_string()) return false;
  const boost::json::string& text = value->get_string();
  out->assign(text.data(), text.size());
  return true;
}

bool Fields::readStringView(std::string_view key, std::string_view* out) const {
  const boost::json::value* value = find(key);
  if (value == nullptr || !value->is_string()) return false;
  const boost::json::string& text = value->get_string();
  *out = std::string_view(text.data(), text.size());
  return true;
}

bool Fields::readNumber(std::string_view key, double* out) const {
  const boost::json::value* value = find(key);
  if (value == nullptr || !value->is_number()) return false;
  *out = value->to_number<double>();
  return true;
}

int64_t truncateToInt64(double value) {
  // 2^63 is exactly representable; every double below it in magnitude truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  const double whole = std::trunc(value);
  if (!(whole >= -kLimit && whole < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

}  // namespace qm::json
