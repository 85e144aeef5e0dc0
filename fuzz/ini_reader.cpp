// The INI reader of config.ini against a reference written here line by line from the
// rules: comments, sections, key and value separated by the first '=' or ':', blanks
// trimmed, case-blind names, comments cut inside values before quotes are removed, and
// backquoted values taken literally. Also: the text's line endings and a final newline
// never change the result, and what comes out is well formed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "server/config.h"

namespace {

using qm::fuzz::check;
using Section = std::map<std::string, std::string>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string stripBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

std::string referenceValue(const std::string& raw) {
  std::string value = stripBlanks(raw);
  if (!value.empty() && value[0] == '`') {
    const size_t last = value.rfind('`');
    if (last != 0) return value.substr(1, last - 1);
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '#' || value[i] == ';') {
      value = stripBlanks(std::string_view(value).substr(0, i));
      break;
    }
  }
  const bool quoted = value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
                      value[value.size() - 1] == value[0];
  return quoted ? value.substr(1, value.size() - 2) : value;
}

// nullopt when the text is unreadable.
std::optional<Section> reference(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  Section section;
  bool inConfig = false;
  for (const std::string& raw : lines) {
    const std::string line = stripBlanks(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) return std::nullopt;
      inConfig = upper(stripBlanks(line.substr(1, close - 1))) == "CONFIG";
      continue;
    }
    size_t separator = 0;
    while (separator < line.size() && line[separator] != '=' && line[separator] != ':') {
      ++separator;
    }
    if (separator == line.size()) return std::nullopt;
    const std::string key = stripBlanks(line.substr(0, separator));
    if (key.empty()) return std::nullopt;
    if (inConfig) section[upper(key)] = referenceValue(line.substr(separator + 1));
  }
  return section;
}

std::optional<Section> parsed(std::string_view text) {
  Section section;
  if (!qm::config::parseIni(text, &section).ok()) return std::nullopt;
  return section;
}

std::string withCrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Section> result = parsed(text);

  check(result == reference(text), "differs from the reference", text);
  check(parsed(std::string(text) + "\n") == result, "a final newline changed the result", text);
  check(parsed(withCrLf(text)) == result, "CRLF line ends changed the result", text);
  if (!result) {
    Section untouched{{"KEEP", "x"}};
    qm::config::parseIni(text, &untouched);  // may clear, must not crash
    return 0;
  }
  for (const auto& [key, value] : *result) {
    check(!key.empty() && key == upper(key) && key == stripBlanks(key), "malformed key", key);
    check(value.find('\n') == std::string::npos, "a value spans lines", value);
  }
  return 0;
}
