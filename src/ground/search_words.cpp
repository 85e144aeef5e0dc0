#include "ground/search_words.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "ground/text_fold.h"

namespace qm {
namespace {

constexpr size_t kWindowStep = kLongestWord / 2;

std::string utf8Of(std::u32string_view run) {
  std::string out;
  out.reserve(run.size());
  for (char32_t c : run) appendUtf8(out, c);
  return out;
}

// Calls `each(run)` for every maximal run of word characters of `text`.
template <typename Each>
void eachRun(std::u32string_view text, Each each) {
  size_t at = 0;
  while (at < text.size()) {
    if (!isWordCharacter(text[at])) {
      ++at;
      continue;
    }
    const size_t begin = at;
    while (at < text.size() && isWordCharacter(text[at])) ++at;
    each(text.substr(begin, at - begin));
  }
}

void addWords(std::u32string_view text, std::vector<std::string>* words) {
  eachRun(text, [words](std::u32string_view run) {
    if (run.size() <= kLongestWord) {
      words->push_back(utf8Of(run));
      return;
    }
    // Windows from 0 on, every kWindowStep, until one reaches the end: a piece of up to
    // kWindowStep code points starting at p lies in the window starting at
    // kWindowStep * floor(p / kWindowStep), or, past the last start, in the last window.
    for (size_t start = 0;; start += kWindowStep) {
      words->push_back(utf8Of(run.substr(start, kLongestWord)));
      if (start + kLongestWord >= run.size()) break;
    }
  });
}

}  // namespace

bool isWordCharacter(char32_t folded) {
  if (folded < 0x80) {
    return (folded >= 'a' && folded <= 'z') || (folded >= 'A' && folded <= 'Z') ||
           (folded >= '0' && folded <= '9');
  }
  const auto c = static_cast<UChar32>(folded);
  return u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

std::vector<std::string> searchWords(std::string_view title, std::string_view content) {
  thread_local std::u32string folded;
  std::vector<std::string> words;
  foldCodePoints(title, &folded);
  addWords(folded, &words);
  foldCodePoints(content, &folded);
  addWords(folded, &words);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::string searchWordsText(std::string_view title, std::string_view content) {
  std::string text;
  for (const std::string& word : searchWords(title, content)) {
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  return text;
}

std::vector<std::string> indexRuns(std::u32string_view word) {
  std::vector<std::string> runs;
  eachRun(word, [&runs](std::u32string_view run) {
    if (run.size() >= kShortestRun) runs.push_back(utf8Of(run.substr(0, kWindowStep)));
  });
  return runs;
}

}  // namespace qm
