#include "api/notes/search_match.h"

#include <algorithm>

namespace qm::api {
namespace {

bool holds(const FoldedText& text, const std::u32string& word) {
  return std::u32string_view(text.folded).find(word) != std::u32string_view::npos;
}

// The earliest place of any word in `text`; npos when none is there.
size_t firstPlace(const FoldedText& text, const SearchQuery& query) {
  size_t first = std::u32string_view::npos;
  for (const std::u32string& word : query.words) {
    first = std::min(first, std::u32string_view(text.folded).find(word));
  }
  return first;
}

// UTF-16 units of the code point at `position`: two for one beyond the BMP, which alone takes
// four bytes (an invalid stretch takes three at most).
int64_t utf16Units(const FoldedText& text, size_t position) {
  return text.offsets[position + 1] - text.offsets[position] == 4 ? 2 : 1;
}

void cutSnippet(std::string_view original, const FoldedText& text, size_t first,
                const SearchQuery& query, SearchHit* hit) {
  const size_t size = text.folded.size();
  size_t start = first > kSnippetLead ? first - kSnippetLead : 0;
  size_t end = std::min(size, start + kSnippetCharacters);
  if (end - start < kSnippetCharacters)
    start = end > kSnippetCharacters ? end - kSnippetCharacters : 0;
  hit->snippet.assign(
      original.substr(text.offsets[start], text.offsets[end] - text.offsets[start]));

  // Every place of every word that reaches into the snippet, as code point ranges in it.
  std::vector<std::pair<size_t, size_t>> places;
  const std::u32string_view folded(text.folded);
  for (const std::u32string& word : query.words) {
    size_t from = start >= word.size() ? start - word.size() + 1 : 0;
    for (size_t at = folded.find(word, from); at != std::u32string_view::npos && at < end;
         at = folded.find(word, at + 1)) {
      places.emplace_back(std::max(at, start), std::min(at + word.size(), end));
    }
  }
  std::sort(places.begin(), places.end());
  // Code points to UTF-16 units from the snippet's start, counted as the places are met.
  hit->matches.clear();
  size_t counted = start;
  int64_t units = 0;
  auto unitsAt = [&](size_t position) {
    for (; counted < position; ++counted) {
      units += utf16Units(text, counted);
    }
    return units;
  };
  size_t openStart = 0;
  size_t openEnd = 0;
  bool open = false;
  auto flush = [&] {
    const int64_t from = unitsAt(openStart);
    const int64_t to = unitsAt(openEnd);
    hit->matches.emplace_back(from, to - from);
  };
  for (const auto& [from, to] : places) {
    if (open && from <= openEnd) {
      openEnd = std::max(openEnd, to);
      continue;
    }
    if (open) flush();
    openStart = from;
    openEnd = to;
    open = true;
  }
  if (open) flush();
}

}  // namespace

bool matchNote(const SearchQuery& query, std::string_view title, std::string_view content,
               SearchHit* hit) {
  thread_local FoldedText foldedTitle;
  thread_local FoldedText foldedContent;
  foldText(title, &foldedTitle);
  foldText(content, &foldedContent);
  for (const std::u32string& word : query.words) {
    if (!holds(foldedContent, word) && !holds(foldedTitle, word)) return false;
  }
  const size_t inContent = firstPlace(foldedContent, query);
  if (inContent != std::u32string_view::npos) {
    cutSnippet(content, foldedContent, inContent, query, hit);
  } else {
    cutSnippet(title, foldedTitle, firstPlace(foldedTitle, query), query, hit);
  }
  return true;
}

}  // namespace qm::api
