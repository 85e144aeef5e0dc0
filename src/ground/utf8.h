// UTF-8 sequence checking shared by the body reader and the reply writer. Both replace an
// invalid stretch of bytes by one U+FFFD per maximal subpart: the longest prefix of a
// well-formed sequence (or a single byte when no sequence starts there), which is the
// Unicode-recommended practice, so "\xE2\x82" becomes one U+FFFD and "\xED\xA0\x80" (an
// encoded surrogate) three.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::utf8 {

struct Sequence {
  size_t length;  // bytes taken: the whole sequence, or the maximal subpart when invalid
  bool valid;
};

// The sequence starting at `p` (p < end). Bytes below 0x80 are one-byte sequences.
inline Sequence nextSequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  size_t continuations;
  // Bounds of the first continuation byte; the later ones are always 80..BF. The narrowed
  // bounds refuse overlong forms, encoded surrogates and code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    continuations = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuations = 2;
  } else if (lead == 0xF0) {
    continuations = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuations = 3;
  } else if (lead == 0xF4) {
    continuations = 3;
    high = 0x8F;
  } else {
    return {1, false};  // 80..C1 and F5..FF never start a sequence
  }
  for (size_t i = 1; i <= continuations; ++i) {
    if (p + i >= end || p[i] < low || p[i] > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

// The code points of well-formed UTF-8 `text`: its bytes that begin a sequence.
inline size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

}  // namespace qm::utf8
