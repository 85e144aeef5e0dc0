// The words a words index is fed, and the runs a search looks up in it: no note that holds a
// query word may be left without a stored word holding each of its runs.
#include "ground/search_words.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ground/text_fold.h"

namespace qm {
namespace {

using namespace std::string_literals;

TEST(SearchWords, SplitsFoldsAndDedups) {
  const struct {
    std::string title, content;
    std::vector<std::string> words;
  } cases[] = {
      {"Invoice 4471", "invoice, paid: INVOICE-4471!", {"4471", "invoice", "paid"}},
      {"", "ſtory ΣΟΦΊΑ straẞe", {"story", "straße", "σοφία"}},  // simple folding
      {"", "Ꭰb ꭰb", {"Ꭰb"}},                         // Cherokee small letters fold to capitals
      {"", "cafe\u0301 x_y", {"cafe\u0301", "x", "y"}},  // a combining mark stays in its word
      {"a\0b"s, "", {"a", "b"}},                         // U+0000 divides words
      {"",
       "bad\xFF"
       "byte",
       {"bad", "byte"}},  // so does an invalid stretch
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchWords(c.title, c.content), c.words) << c.title << "|" << c.content;
  }
  EXPECT_EQ(searchWordsText("b a", "c a"), "a b c");
}

TEST(SearchWords, LongWordsBecomeOverlappingWindows) {
  std::string run;
  for (int i = 0; i < 100; ++i) run.push_back(static_cast<char>('a' + i % 26));
  const std::vector<std::string> words = searchWords("", run);
  // Windows start at 0, 32 and 64; the one at 64 reaches the end (64 + 64 >= 100).
  EXPECT_EQ(words,
            (std::vector<std::string>{run.substr(0, 64), run.substr(32, 64), run.substr(64)}));
  // A run of exactly 64 is one word; of 65, two windows.
  EXPECT_EQ(searchWords("", run.substr(0, 64)).size(), 1u);
  EXPECT_EQ(searchWords("", run.substr(0, 65)).size(), 2u);
}

TEST(SearchWords, IndexRunsAreTheLongerRunsCutShort) {
  std::u32string longRun(40, U'x');
  const struct {
    std::u32string word;
    std::vector<std::string> runs;
  } cases[] = {
      {U"invoice", {"invoice"}},
      {U"a:b", {}},  // runs under three characters are left to the scan
      {U"ab-cde-fghi", {"cde", "fghi"}},
      {U"4471\"x\"", {"4471"}},
      {longRun, {std::string(32, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(indexRuns(c.word), c.runs);
}

// Random texts from characters that fold in awkward ways, and every piece of each as a query
// word: each of the piece's runs must lie in a stored word.
TEST(SearchWords, EveryRunOfAnyPieceLiesInAStoredWord) {
  const std::vector<std::string> pieces = {"a",
                                           "S",
                                           "k",
                                           "\u017F" /* long s */,
                                           "\u212A" /* Kelvin */,
                                           "\u03C2",
                                           "\u03A3",
                                           "\uAB70",
                                           "\u13A0",
                                           "\u1C80",
                                           "\u0301",
                                           "\u3042",
                                           "\u4E2D",
                                           " ",
                                           "-",
                                           "_",
                                           "\"",
                                           "\xFF",
                                           "\xE2\x82",
                                           "9",
                                           "\u00DF",
                                           "\u1E9E",
                                           "\u0130",
                                           "\U0001F600",
                                           std::string(1, '\0')};
  // Every other text of word characters alone, for long words and their windows.
  const size_t firstNonWord = 13;
  std::mt19937 random(20261230);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t choices = round % 2 ? firstNonWord : pieces.size();
    const int length = 1 + static_cast<int>(random() % 160);
    for (int i = 0; i < length; ++i) text += pieces[random() % choices];
    const std::vector<std::string> words = searchWords("title", text);
    std::u32string folded;
    foldCodePoints(text, &folded);
    for (size_t begin = 0; begin < folded.size(); ++begin) {
      for (size_t size = 1; size <= 70 && begin + size <= folded.size(); ++size) {
        for (const std::string& run : indexRuns(folded.substr(begin, size))) {
          bool found = false;
          for (const std::string& word : words) found = found || word.find(run) != word.npos;
          ASSERT_TRUE(found) << "run " << run << " of text " << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm
