// The reply writer. Two checks on every input:
// 1. appendString() of the raw bytes reads back, through the body reader, as those bytes
//    with each invalid UTF-8 stretch replaced by U+FFFD as ICU replaces it (one per maximal
//    subpart), and the literal holds none of the characters that replies must escape.
// 2. A value read with parseValue, written with the Writer (members sorted by key) and read
//    again is the same value, and writing that again gives the same bytes. Replies hold only
//    texts, integers, booleans, objects and lists, so a number is written as its integer
//    (truncated toward zero) and null as false, and the comparison expects just that.
#include <unicode/ustring.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "fuzz_support.h"

namespace {

using qm::fuzz::check;
namespace bj = boost::json;

std::string_view view(const bj::string& text) { return {text.data(), text.size()}; }
std::string_view view(bj::string_view text) { return {text.data(), text.size()}; }

// The bytes as ICU reads them with U+FFFD for what is not UTF-8, then written back.
std::string icuRepaired(std::string_view bytes) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t units = 0;
  std::vector<UChar> utf16(bytes.size() + 1);
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &units, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &error);
  check(U_SUCCESS(error), "ICU could not read the bytes");
  std::string out(bytes.size() * 3 + 4, '\0');
  int32_t length = 0;
  error = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(), units, &error);
  check(U_SUCCESS(error), "ICU could not write the text");
  out.resize(static_cast<size_t>(length));
  return out;
}

// What must never appear raw in a written literal: controls, <, >, &, U+2028, U+2029.
void checkEscaped(std::string_view literal) {
  for (size_t i = 0; i < literal.size(); ++i) {
    const auto c = static_cast<unsigned char>(literal[i]);
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "a character was not escaped", literal);
  }
  check(literal.find("\xE2\x80\xA8") == std::string_view::npos &&
            literal.find("\xE2\x80\xA9") == std::string_view::npos,
        "a line separator was not escaped", literal);
}

// The value as the writer can express it.
bj::value expressible(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return false;
    case bj::kind::double_:
    case bj::kind::int64:
    case bj::kind::uint64:
      // Read back, the written integer is a double again.
      return static_cast<double>(qm::json::truncateToInt64(value.to_number<double>()));
    case bj::kind::array: {
      bj::array out;
      for (const bj::value& element : value.get_array()) out.push_back(expressible(element));
      return out;
    }
    case bj::kind::object: {
      bj::object out;
      for (const auto& member : value.get_object()) out[member.key()] = expressible(member.value());
      return out;
    }
    default:
      return value;
  }
}

void write(qm::json::Writer& writer, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::object: {
      std::vector<const bj::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return view(a->key()) < view(b->key()); });
      writer.beginObject();
      for (const auto* member : members) {
        writer.key(view(member->key()));
        write(writer, member->value());
      }
      writer.endObject();
      return;
    }
    case bj::kind::array:
      writer.beginArray();
      for (const bj::value& element : value.get_array()) write(writer, element);
      writer.endArray();
      return;
    case bj::kind::string:
      writer.string(view(value.get_string()));
      return;
    case bj::kind::bool_:
      writer.boolean(value.get_bool());
      return;
    case bj::kind::null:
      writer.boolean(false);
      return;
    default:
      writer.integer(qm::json::truncateToInt64(value.to_number<double>()));
  }
}

// Keys of every object in ascending byte order, as replies are written.
void checkSorted(const bj::value& value) {
  if (const bj::object* object = value.if_object()) {
    std::string_view previous;
    bool first = true;
    for (const auto& member : *object) {
      check(first || previous < view(member.key()), "members are not in key order");
      previous = view(member.key());
      first = false;
      checkSorted(member.value());
    }
  } else if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) checkSorted(element);
  }
}

// Whether every number is an integer that a double holds exactly, so that writing it again
// cannot round it differently.
bool exactIntegers(const bj::value& value) {
  if (const bj::object* object = value.if_object()) {
    for (const auto& member : *object) {
      if (!exactIntegers(member.value())) return false;
    }
  } else if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) {
      if (!exactIntegers(element)) return false;
    }
  } else if (value.is_number()) {
    return std::fabs(value.to_number<double>()) <= 9007199254740992.0;
  }
  return true;
}

// The writer's JSON is compact: outside literals there is no white space at all.
void checkCompact(std::string_view json) {
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      check(c != ' ' && c != '\n' && c != '\r' && c != '\t', "white space in a reply", json);
      if (c == '"') inString = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string literal;
  qm::json::appendString(literal, input);
  checkEscaped(literal);
  const std::optional<bj::value> text = qm::json::parseValue(literal, true);
  check(text && text->is_string(), "a written literal does not read back", literal);
  check(view(text->get_string()) == icuRepaired(input), "the literal reads back as other text",
        literal);

  const std::optional<bj::value> value = qm::json::parseValue(input);
  if (!value) return 0;
  qm::json::Writer writer;
  write(writer, *value);
  const std::string written = writer.take();
  checkCompact(written);
  const std::optional<bj::value> reread = qm::json::parseValue(written, true);
  check(reread.has_value(), "written JSON does not read back", written);
  check(*reread == expressible(*value), "the value changed on the round trip", written);
  checkSorted(*reread);

  if (exactIntegers(*reread)) {
    qm::json::Writer again;
    write(again, *reread);
    check(again.take() == written, "writing the read-back value gave other bytes", written);
  }
  return 0;
}
