/*
 * Shortens a note's content to a one-line preview, and packs a row's order text and id into a
 * cursor and back. The two cursor functions share one format and must change together. Writing the
 * key in hex keeps colons out of it, so the first colon always ends the id.
 */
#include "api/notes/summary_text.h"

#include <charconv>

namespace qm::api {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void previewOf(std::string_view content, std::string* out) {
  out->clear();
  size_t characters = 0;
  bool pendingSpace = false;
  for (size_t at = 0; at < content.size(); ++at) {
    const char c = content[at];
    if (isSpace(c)) {
      // White space is only remembered here and written once a character follows, so none is left
      // at either end.
      pendingSpace = !out->empty();
      continue;
    }
    // A continuation byte with no sequence before it (first, or after a space) is a
    // character of its own.
    if (!isContinuation(c) || out->empty() || pendingSpace) {
      // A new character: the space before it, then the character, each counted.
      if (characters + (pendingSpace ? 2 : 1) > kPreviewCharacters) break;
      // The space counts as a character, hence the test for two above: after 159 characters, a
      // space and a letter would make 161, so the preview ends at 159.
      if (pendingSpace) {
        out->push_back(' ');
        characters += 1;
      }
      characters += 1;
      pendingSpace = false;
    }
    // Continuation bytes come here uncounted, so a sequence whose first byte fitted is kept whole
    // even at the limit.
    out->push_back(c);
  }
}

// With lower set, the key Ab and the id 7 give 7:6162.
std::string encodeCursor(std::string_view key, bool lower, int64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char number[24];
  std::string cursor(number, std::to_chars(number, number + sizeof(number), id).ptr);
  cursor.push_back(':');
  for (char c : key) {
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto byte = static_cast<unsigned char>(c);
    cursor.push_back(kDigits[byte >> 4]);
    cursor.push_back(kDigits[byte & 0xF]);
  }
  return cursor;
}

bool decodeCursor(std::string_view cursor, std::string* key, int64_t* id) {
  const size_t colon = cursor.find(':');
  // from_chars would accept leading zeros, which encodeCursor never writes, so they are refused
  // here.
  if (colon == std::string_view::npos || colon == 0 || cursor[0] == '0') return false;
  const char* end = cursor.data() + colon;
  const auto parsed = std::from_chars(cursor.data(), end, *id);
  // Refuses an id that overflows or has other characters before the colon. *id may already be
  // changed when this returns false.
  if (parsed.ec != std::errc() || parsed.ptr != end || *id < 1) return false;
  const std::string_view hex = cursor.substr(colon + 1);
  if (hex.size() % 2 != 0) return false;
  key->clear();
  key->reserve(hex.size() / 2);
  for (size_t at = 0; at < hex.size(); at += 2) {
    const int high = hexValue(hex[at]);
    const int low = hexValue(hex[at + 1]);
    if (high < 0 || low < 0) return false;
    key->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

}  // namespace qm::api
