// Matching a note against a search query, and what the reply shows of it: every engine hands
// over candidate notes and this decides, so the answers are the same on all of them.
//
// Texts are UTF-8; an invalid stretch of bytes counts as one U+FFFD, as the reply writer
// writes it. Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/notes/search_query.h"
#include "ground/text_fold.h"

namespace qm::api {

// Characters of content shown around the first match.
inline constexpr size_t kSnippetCharacters = 200;
// Characters of the snippet before its first match, where the text has them.
inline constexpr size_t kSnippetLead = 60;

struct SearchHit {
  std::string snippet;
  // [start, length] of each place of a word in the snippet, in UTF-16 code units, rising,
  // overlapping places joined into one.
  std::vector<std::pair<int64_t, int64_t>> matches;
};

// Whether every word of `query` occurs in the folded `title` or `content`; when it does, fills
// `hit`: up to kSnippetCharacters characters of the content from kSnippetLead characters before
// its first match, or, when only the title holds matches, of the title in the same way; and
// the places in it of every word (a place cut by the snippet's ends counted as far as it is
// in).
bool matchNote(const SearchQuery& query, std::string_view title, std::string_view content,
               SearchHit* hit);

}  // namespace qm::api
