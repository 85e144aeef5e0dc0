// The search query reader and the matcher: any text is either refused with one of the three
// texts or read into at most 16 non-empty folded words of at most 1000 characters in all; each
// fragment is a non-empty part of one word, with none of the characters the engines' index
// forms change, those of three characters or more first; each word shape is an ASCII word of
// the query with U+0000 where it has s or k. And a note whose title and content are the
// query itself matches it, with places that lie inside the snippet, rising and apart.
#include "api/notes/search_query.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/notes/search_match.h"
#include "fuzz_support.h"

namespace {

using qm::fuzz::check;

// UTF-16 units of a text as the reply writer writes it (an invalid stretch: one U+FFFD).
int64_t utf16Length(std::string_view text) {
  qm::FoldedText folded;
  qm::foldText(text, &folded);
  int64_t units = 0;
  for (size_t i = 0; i < folded.folded.size(); ++i) {
    units += folded.offsets[i + 1] - folded.offsets[i] == 4 ? 2 : 1;
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::api::SearchQuery query;
  const std::string_view refused = qm::api::readSearchQuery(text, &query);
  if (!refused.empty()) {
    check(refused == "Query is empty" || refused == "Query is over 1000 characters" ||
              refused == "Query has over 16 words",
          "an unknown refusal", refused);
    check(query.words.empty(), "words left after a refusal");
    return 0;
  }
  check(!query.words.empty() && query.words.size() <= qm::api::kMaxQueryWords, "word count");
  size_t characters = 0;
  for (const std::u32string& word : query.words) {
    check(!word.empty(), "an empty word");
    characters += word.size();
    for (char32_t c : word) check(qm::foldCase(c) == c, "a word not folded");
  }
  check(characters <= qm::api::kMaxQueryCharacters, "words longer than the query");

  bool shortSeen = false;
  for (const std::string& fragment : qm::api::indexFragments(query)) {
    qm::FoldedText folded;
    qm::foldText(fragment, &folded);
    check(!shortSeen || folded.folded.size() < 3, "a long fragment after a short one", fragment);
    shortSeen = shortSeen || folded.folded.size() < 3;
    check(!folded.folded.empty(), "an empty fragment");
    bool inWord = false;
    for (const std::u32string& word : query.words) {
      inWord = inWord || word.find(folded.folded) != std::u32string::npos;
    }
    check(inWord, "a fragment in no word", fragment);
    for (char32_t c : folded.folded) {
      check(c >= 0x20 && c != 0x7F && c != '"' && c != '\\', "a fragment with a changed character",
            fragment);
    }
  }

  // Each word shape is an ASCII word of the query, with U+0000 where it has s or k.
  const std::vector<std::string> shapes = qm::api::asciiWordShapes(query);
  check(shapes.size() <= query.words.size(), "more shapes than words");
  for (const std::string& shape : shapes) {
    bool ofWord = false;
    for (const std::u32string& word : query.words) {
      bool same = word.size() == shape.size();
      for (size_t i = 0; same && i < shape.size(); ++i) {
        same = shape[i] == '\0'
                   ? word[i] == 's' || word[i] == 'k'
                   : static_cast<char32_t>(static_cast<unsigned char>(shape[i])) == word[i] &&
                         word[i] >= 0x20 && word[i] < 0x7F;
      }
      ofWord = ofWord || same;
    }
    check(ofWord, "a shape of no word", shape);
  }

  qm::api::SearchHit hit;
  check(qm::api::matchNote(query, text, text, &hit), "the query's own text does not match it");
  const int64_t length = utf16Length(hit.snippet);
  int64_t end = -1;
  for (const auto& [start, size] : hit.matches) {
    check(size > 0 && start > end && start + size <= length, "a place out of order or outside");
    end = start + size;
  }
  check(!hit.matches.empty(), "a match without places");
  return 0;
}
