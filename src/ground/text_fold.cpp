/*
 * Turns UTF-8 text into case-folded code points, and single code points back into UTF-8. Both
 * folding functions run one private loop that decodes a sequence, folds it and passes it on with
 * the byte it began at; foldText records that byte, foldCodePoints drops it. Only the ASCII range
 * is folded by hand, the rest goes through ICU. The output arguments of both are cleared first, so
 * a caller can reuse one buffer for many texts.
 */
#include "ground/text_fold.h"

#include <unicode/uchar.h>

#include "ground/utf8.h"

namespace qm {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls `each(codePoint, firstByte)` for every code point of `text`, folded.
template <typename Each>
void foldEach(std::string_view text, Each each) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = begin + text.size();
  while (p < end) {
    const utf8::Sequence sequence = utf8::nextSequence(p, end);
    char32_t c = kReplacement;
    if (sequence.valid) {
      c = p[0];
      if (sequence.length > 1) {
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
        // bytes. So E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
        c &= 0x7Fu >> sequence.length;
        for (size_t i = 1; i < sequence.length; ++i) c = (c << 6) | (p[i] & 0x3Fu);
      }
    }
    // A-to-Z at once: most text is mostly that.
    if (c < 0x80) {
      each(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c, static_cast<uint32_t>(p - begin));
    } else {
      each(foldCase(c), static_cast<uint32_t>(p - begin));
    }
    // The length is at least 1 even for an invalid sequence, so the loop moves on and ends.
    p += sequence.length;
  }
}

}  // namespace

void foldText(std::string_view text, FoldedText* out) {
  out->folded.clear();
  out->offsets.clear();
  out->folded.reserve(text.size());
  // There are never more code points than bytes, so neither container reallocates in the loop; the
  // extra entry is for the end.
  out->offsets.reserve(text.size() + 1);
  foldEach(text, [out](char32_t c, uint32_t at) {
    out->offsets.push_back(at);
    out->folded.push_back(c);
  });
  // With this entry code point i spans offsets[i] to offsets[i + 1], the last one included. For an
  // empty text it is the only entry, 0.
  out->offsets.push_back(static_cast<uint32_t>(text.size()));
}

void foldCodePoints(std::string_view text, std::u32string* out) {
  out->clear();
  out->reserve(text.size());
  foldEach(text, [out](char32_t c, uint32_t) { out->push_back(c); });
}

char32_t foldCase(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Each branch puts the length marker and top bits in the first byte, then six bits per following
// byte: U+00E9 becomes C3 A9. The value is not checked.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string unicodeVersion() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

}  // namespace qm
