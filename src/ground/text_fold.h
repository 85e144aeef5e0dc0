// Text as the search sees it: UTF-8 decoded to code points, each case folded on its own
// (Unicode simple case folding, one code point for one, the default mappings and not the
// Turkic ones). The matcher, the query reader and the words the engines index all fold
// through here, so that they agree on every character.
//
// An invalid stretch of bytes counts as one U+FFFD per maximal subpart, as the reply writer
// writes it. Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A text as folded code points, with the byte where each begins (and one more entry for the
// end), so that a range of code points maps back to the original bytes.
struct FoldedText {
  std::u32string folded;
  std::vector<uint32_t> offsets;
};
void foldText(std::string_view text, FoldedText* out);

// Folds `text` into `out` without the offsets.
void foldCodePoints(std::string_view text, std::u32string* out);

// Unicode simple case folding of one code point.
char32_t foldCase(char32_t c);

// Appends `c` (a code point, not a surrogate) to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t c);

// The version of Unicode whose folding and character classes this build applies, such as
// "15.0.0": text folded under another version may fold differently.
std::string unicodeVersion();

}  // namespace qm
