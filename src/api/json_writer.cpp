#include "api/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ground/utf8.h"

namespace qm::json {
namespace {

// How appendString treats each byte: copied as part of a run, escaped, or checked as the
// start of a multi-byte sequence.
enum ByteClass : unsigned char { kCopy, kEscape, kMultiByte };

constexpr std::array<unsigned char, 256> makeByteClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kMultiByte;
    } else {
      classes[c] = kCopy;
    }
  }
  return classes;
}
constexpr std::array<unsigned char, 256> kByteClasses = makeByteClasses();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      // Other controls and the three HTML-significant characters, so that a reply can never
      // be read as markup.
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof(escape));
    }
  }
}

// U+2028 and U+2029 end lines in JavaScript source, so they are escaped too.
bool isLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// True when none of the eight bytes needs a look of its own: all ASCII, none below 0x20 and
// none of " \\ < > &. With the high bits clear the zero-byte tests below are exact.
bool allPlain(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if (v & kHighs) return false;
  auto hasByte = [&](unsigned char b) {
    const uint64_t x = v ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  const bool hasControl = ((v - kOnes * 0x20) & ~v & kHighs) != 0;
  return !hasControl && !hasByte('"') && !hasByte('\\') && !hasByte('<') && !hasByte('>') &&
         !hasByte('&');
}

#if defined(__SSE2__)
// The first of `p`..`end` that starts a block of sixteen bytes holding one needing a look of
// its own (as allPlain judges), or the start of the last, shorter stretch.
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Below 0x20 exactly when the unsigned minimum with 0x1F is the byte itself; bytes of
    // 0x80 and above show in the sign bits that movemask gathers.
    __m128i special = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, ampersand));
    special = _mm_or_si128(special, v);
    if (_mm_movemask_epi8(special) != 0) return p;
    p += 16;
  }
  return p;
}
#else
const unsigned char* skipPlain(const unsigned char* p, const unsigned char*) { return p; }
#endif

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const unsigned char* run = p;  // start of the bytes not yet appended
  while (p < end) {
    // Plain text is the common case: skip it sixteen, then eight bytes at a time.
    p = skipPlain(p, end);
    while (end - p >= 8 && allPlain(p)) p += 8;
    if (p == end) break;
    const unsigned char byteClass = kByteClasses[*p];
    if (byteClass == kCopy) {
      ++p;
      continue;
    }
    if (byteClass == kMultiByte) {
      const utf8::Sequence sequence = utf8::nextSequence(p, end);
      if (sequence.valid && !(sequence.length == 3 && isLineSeparator(p))) {
        p += sequence.length;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.append(sequence.valid ? (p[2] == 0xA8 ? "\\u2028" : "\\u2029") : "\\ufffd");
      p += sequence.length;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    appendEscape(out, *p);
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  out.push_back('"');
}

void Writer::key(std::string_view name) {
  separate();
  appendString(out(), name);
  out().push_back(':');
  needComma_ = false;
}

void Writer::boolean(bool value) {
  separate();
  out().append(value ? "true" : "false");
  needComma_ = true;
}

Object& Object::insert(std::string key, Member value) {
  // std::string compares as unsigned bytes, which is the order replies are written in. Equal
  // keys keep the order they were added in.
  auto position = std::upper_bound(
      members_.begin(), members_.end(), key,
      [](const std::string& newKey, const auto& member) { return newKey < member.first; });
  members_.emplace(position, std::move(key), std::move(value));
  return *this;
}

void Object::writeTo(Writer& writer) const {
  writer.beginObject();
  for (const auto& [key, value] : members_) {
    writer.key(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      writer.string(*text);
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      writer.integer(*number);
    } else {
      writer.boolean(std::get<bool>(value));
    }
  }
  writer.endObject();
}

std::string Object::toJson() const {
  Writer writer;
  writeTo(writer);
  return writer.take();
}

}  // namespace qm::json
