// The integer setting syntax (PORT, MAX_STORAGE) against a reference written here in another
// way: the text is split into sign, base prefix and digits first, and the value is summed in
// 128 bits, so an overflow shows as a wrong result rather than being handled alike by both.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/config.h"

namespace {

using qm::fuzz::check;

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> digitIn(char c, unsigned base) {
  unsigned value;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return std::nullopt;
  }
  if (value >= base) return std::nullopt;
  return value;
}

// The whole syntax: [+-] then 0x/0X hex, 0b/0B binary, 0o/0O or a leading 0 octal, else
// decimal; single underscores only between two digits; an optional ".0", ".00", ... at the
// end. Anything else, or a value outside int64, is 0.
int64_t reference(std::string_view text) {
  const size_t point = text.find('.');
  if (point != std::string_view::npos) {
    const std::string_view zeros = text.substr(point + 1);
    if (zeros.empty()) return 0;
    for (char c : zeros) {
      if (c != '0') return 0;
    }
    text = text.substr(0, point);
  }
  __int128 sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.remove_prefix(1);
  }
  unsigned base = 10;
  std::string_view digits = text;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        digits = text.substr(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        digits = text.substr(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        digits = text.substr(2);
        break;
      default:
        base = 8;
        digits = text;  // the leading 0 counts as an octal digit
    }
  }
  if (digits.empty()) return 0;
  __int128 value = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      const bool betweenDigits =
          i > 0 && i + 1 < digits.size() && digits[i - 1] != '_' && digits[i + 1] != '_';
      if (!betweenDigits) return 0;
      continue;
    }
    const std::optional<unsigned> digit = digitIn(digits[i], base);
    if (!digit) return 0;
    value = value * base + *digit;
    if (value > (static_cast<__int128>(1) << 64)) return 0;  // far out of range already
  }
  value *= sign;
  if (value < INT64_MIN || value > INT64_MAX) return 0;
  return static_cast<int64_t>(value);
}

// The plain decimal subset (no prefix, no leading zero, no underscore, no fraction) checked
// against the C library, which knows nothing of the other forms.
std::optional<int64_t> plainDecimal(const std::string& text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  if (at == text.size() || text[at] == '0') return std::nullopt;
  for (size_t i = at; i < text.size(); ++i) {
    if (!isDecimalDigit(text[i])) return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return 0;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int64_t parsed = qm::config::parseIntegerSetting(text);

  check(parsed == reference(text), "differs from the reference", text);
  if (const std::optional<int64_t> expected = plainDecimal(text)) {
    check(parsed == *expected, "differs from strtoll on a plain decimal", text);
  }
  // A trailing ".0" never changes a text that had no point.
  if (text.find('.') == std::string::npos) {
    check(qm::config::parseIntegerSetting(text + ".0") == parsed, "'.0' changed the value", text);
    check(qm::config::parseIntegerSetting(text + ".") == 0, "a bare point was accepted", text);
  }
  return 0;
}
