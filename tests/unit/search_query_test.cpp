// The search query reader: words, quotes and refusals; and which parts of the words an index
// may be asked for.
#include "api/notes/search_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::api {
namespace {

std::vector<std::u32string> wordsOf(const std::string& text) {
  SearchQuery query;
  EXPECT_EQ(readSearchQuery(text, &query), "") << text;
  return query.words;
}

TEST(SearchQuery, ReadsWordsAndQuotedWords) {
  const struct {
    std::string text;
    std::vector<std::u32string> words;
  } cases[] = {
      {"Invoice  4471", {U"invoice", U"4471"}},
      {" \t\u3000tab\nline ", {U"tab", U"line"}},
      {"\"the hotel\" B", {U"the hotel", U"b"}},
      {"say\"hi\" x", {U"say\"hi\"", U"x"}},    // a quote inside a word is text
      {"\"open quote", {U"open quote"}},        // runs to the end
      {"\"\" a \"\"", {U"a"}},                  // an empty quoted part is no word
      {"\"a\"b", {U"a", U"b"}},                 // a closing quote ends the word
      {"ΣΟΦΊΑ STRAẞE", {U"σοφία", U"straße"}},  // simple folding, one for one
      {"STRASSE", {U"strasse"}},
      {"*x* -y NEAR(z) a:b ^c", {U"*x*", U"-y", U"near(z)", U"a:b", U"^c"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(wordsOf(text), words) << text;
}

TEST(SearchQuery, Refusals) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "w ";
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {"", "Query is empty"},
      {" \n\t ", "Query is empty"},
      {"\"\"", "Query is empty"},
      {std::string(1001, 'a'), "Query is over 1000 characters"},
      {std::string(1000, 'a'), ""},
      {std::string(998, 'a') + "éé", ""},  // characters, not bytes
      {sixteen, ""},
      {sixteen + "w", "Query has over 16 words"},
  };
  for (const auto& [text, refusal] : cases) {
    SearchQuery query;
    EXPECT_EQ(readSearchQuery(text, &query), refusal) << text.substr(0, 40);
    EXPECT_EQ(query.words.empty(), !refusal.empty());
  }
}

TEST(SearchQuery, IndexFragmentsAvoidCharactersOthersFoldTo) {
  // wholeWords: whether every word is a fragment whole.
  const struct {
    std::string text;
    std::vector<std::string> fragments;
    bool wholeWords;
  } cases[] = {
      {"invoice 4471", {"invoice", "4471"}, true},
      // The Kelvin sign folds to k, and the long s to s: neither may stand in a fragment.
      {"kelvin", {"elvin"}, false},
      {"Seasons", {"ea", "on"}, false},
      {"water kite", {"water", "ite"}, false},
      // É folds to é; the CJK characters have no case.
      {"café 中文字", {"caf", "中文字"}, false},
      {"中文字 Bright", {"中文字", "bright"}, true},
      // Controls, quotes and backslashes change in the index's stored forms.
      {std::string("ab\0cde", 6), {"cde", "ab"}, false},
      {"x\"yz a\\bc", {"x", "yz", "a", "bc"}, false},
      {"50% off_now", {"50%", "off_now"}, true},
      {"ab", {"ab"}, true},
  };
  for (const auto& [text, fragments, wholeWords] : cases) {
    SearchQuery query;
    ASSERT_EQ(readSearchQuery(text, &query), "") << text;
    EXPECT_EQ(indexFragments(query), fragments) << text;
    EXPECT_EQ(fragmentsAreWords(query), wholeWords) << text;
  }
}

TEST(SearchQuery, AsciiWordShapesLeaveOpenWhatOthersFoldTo) {
  // checked: whether every word is a fragment whole or a shape.
  const struct {
    std::string text;
    std::vector<std::string> shapes;
    bool checked;
  } cases[] = {
      {"invoice 4471", {"invoice", "4471"}, true},
      // s and k stand for any one character: the long s or the Kelvin sign may be there.
      {"Seasons kite", {std::string("\0ea\0on\0", 7), std::string("\0ite", 4)}, true},
      {"x\"yz a\\bc 50%_", {"x\"yz", "a\\bc", "50%_"}, true},
      // Words with other characters have no shape: their fragments are all there is.
      {"café kite", {std::string("\0ite", 4)}, false},
      {"中文字 Bright", {"bright"}, true},
      {std::string("ab\0cde", 6), {}, false},
      {"ab\x01"
       "cd",
       {},
       false},
  };
  for (const auto& [text, shapes, checked] : cases) {
    SearchQuery query;
    ASSERT_EQ(readSearchQuery(text, &query), "") << text;
    EXPECT_EQ(asciiWordShapes(query), shapes) << text;
    EXPECT_EQ(wordsAreChecked(query), checked) << text;
  }
}

}  // namespace
}  // namespace qm::api
