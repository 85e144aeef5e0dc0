/*
 * Splits a search text into case-folded words and works out which pieces of those words a storage
 * engine can look for. readSearchQuery fills the SearchQuery; the other functions only read it,
 * testing its characters against two tables indexed by code point. Both tables are built on first
 * use, under a once flag, and shared by all threads after that.
 */
#include "api/notes/search_query.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>

#include "ground/text_fold.h"

namespace qm::api {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
// Runs shorter than a trigram give an index nothing to look for.
constexpr size_t kTrigram = 3;

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The folded characters that some character other than themselves and their A-to-Z partner
// folds to, marked once for the whole code space.
const std::vector<bool>& othersFoldTo() {
  static std::vector<bool> marked;
  static std::once_flag once;
  std::call_once(once, [] {
    marked.assign(kLastCodePoint + 1, false);
    // ASCII is left out because A to Z fold only to their partners, which a search ignoring ASCII
    // case finds anyway. The long s (U+017F) folds to 's', so 's' is marked; É folds to é, so é is
    // marked too.
    for (char32_t c = 0x80; c <= kLastCodePoint; ++c) {
      const char32_t folded = foldCase(c);
      if (folded != c) marked[folded] = true;
    }
  });
  return marked;
}

// Those, and the characters an index's stored form may change (see indexFragments).
const std::vector<bool>& unsafeForIndex() {
  static std::vector<bool> unsafe;
  static std::once_flag once;
  std::call_once(once, [] {
    // This is a copy, so the marks added below stay out of the table that asciiWordShapes reads.
    unsafe = othersFoldTo();
    for (char32_t c = 0; c < 0x20; ++c) unsafe[c] = true;
    unsafe[0x7F] = true;
    unsafe['"'] = true;
    unsafe['\\'] = true;
  });
  return unsafe;
}

}  // namespace

std::string_view readSearchQuery(std::string_view text, SearchQuery* out) {
  out->words.clear();
  // Folding changes no white space and no quote, so the folded query is read.
  FoldedText folded;
  foldText(text, &folded);
  const std::u32string& query = folded.folded;
  if (query.size() > kMaxQueryCharacters) return "Query is over 1000 characters";
  std::vector<std::u32string> words;
  size_t at = 0;
  while (at < query.size()) {
    if (isSpace(query[at])) {
      ++at;
      continue;
    }
    std::u32string word;
    // A closing quote ends the word even with no space after it: "a b"c gives the two words a b
    // and c.
    if (query[at] == U'"') {
      const size_t close = query.find(U'"', at + 1);
      const size_t end = close == std::u32string::npos ? query.size() : close;
      word = query.substr(at + 1, end - at - 1);
      at = close == std::u32string::npos ? end : close + 1;
    } else {
      const size_t begin = at;
      while (at < query.size() && !isSpace(query[at])) ++at;
      word = query.substr(begin, at - begin);
    }
    if (word.empty()) continue;
    // Tested before the word is added, so 16 words pass and a seventeenth is refused. Empty quoted
    // parts were skipped above and do not count.
    if (words.size() == kMaxQueryWords) return "Query has over 16 words";
    words.push_back(std::move(word));
  }
  if (words.empty()) return "Query is empty";
  // Set only here, so after any refusal out->words is empty.
  out->words = std::move(words);
  return {};
}

std::vector<std::string> indexFragments(const SearchQuery& query) {
  const std::vector<bool>& unsafe = unsafeForIndex();
  std::vector<std::string> fragments;
  // Runs below three characters wait here so that they follow the longer ones. The word monkey
  // splits at its k: mon goes to fragments, ey to shortOnes.
  std::vector<std::string> shortOnes;
  for (const std::u32string& word : query.words) {
    size_t at = 0;
    while (at < word.size()) {
      while (at < word.size() && unsafe[word[at]]) ++at;
      const size_t begin = at;
      while (at < word.size() && !unsafe[word[at]]) ++at;
      // Reached with nothing collected when the word ends in unsafe characters.
      if (at == begin) continue;
      std::string fragment;
      for (size_t i = begin; i < at; ++i) appendUtf8(fragment, word[i]);
      (at - begin >= kTrigram ? fragments : shortOnes).push_back(std::move(fragment));
    }
  }
  for (std::string& fragment : shortOnes) fragments.push_back(std::move(fragment));
  return fragments;
}

bool fragmentsAreWords(const SearchQuery& query) {
  const std::vector<bool>& unsafe = unsafeForIndex();
  return std::ranges::none_of(query.words, [&](const std::u32string& word) {
    return std::ranges::any_of(word, [&](char32_t c) { return unsafe[c]; });
  });
}

std::vector<std::string> asciiWordShapes(const SearchQuery& query) {
  const std::vector<bool>& others = othersFoldTo();
  std::vector<std::string> shapes;
  for (const std::u32string& word : query.words) {
    if (!std::ranges::all_of(word, [](char32_t c) { return c >= 0x20 && c < 0x7F; })) continue;
    std::string& shape = shapes.emplace_back();
    // The word desk becomes d, e and two U+0000. The test above admits nothing below 0x20, so a
    // U+0000 in a shape can only be a placeholder.
    for (char32_t c : word) shape.push_back(others[c] ? '\0' : static_cast<char>(c));
  }
  return shapes;
}

bool wordsAreChecked(const SearchQuery& query) {
  const std::vector<bool>& unsafe = unsafeForIndex();
  return std::ranges::all_of(query.words, [&](const std::u32string& word) {
    // An ASCII word passes even with a quote, backslash, s or k in it, since its shape covers it
    // whole. Any other word must have no unsafe character, or indexFragments would cut it.
    return std::ranges::all_of(word, [](char32_t c) { return c >= 0x20 && c < 0x7F; }) ||
           std::ranges::none_of(word, [&](char32_t c) { return unsafe[c]; });
  });
}

}  // namespace qm::api
