// What SQLite's search asks of its index and of the notes' bytes: the LIKE patterns, and which
// trigrams the MATCH expression keeps by how common each is.
#include "storage/sqlite/search_index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::storage::sqlite {
namespace {

TEST(SqliteSearchIndex, LikePatternsHoldTheirTextAsText) {
  const struct {
    std::string text;
    std::string pattern;
  } cases[] = {
      {"invoice", "%invoice%"},
      {"50%_off", "%50\\%\\_off%"},
      {"a\\b", "%a\\\\b%"},
      // U+0000 in a word shape: any one character.
      {std::string("\0ea\0on", 6), "%_ea_on%"},
  };
  for (const auto& [text, pattern] : cases) EXPECT_EQ(likePattern(text), pattern);
}

TEST(SqliteSearchIndex, MatchExpressionKeepsTheTrigramsThatNarrowItDown) {
  // Densities as the index would give them; any trigram not listed is in every note.
  const std::map<std::string, double, std::less<>> densities = {
      {"inv", 0.01},  {"nvo", 0.02},  {"voi", 0.03}, {"oic", 0.2}, {"ice", 0.6},
      {"447", 0.001}, {"471", 0.002}, {"zqx", 0.0},  {"the", 1.0}, {"her", 0.9},
  };
  const auto density = [&](std::string_view trigram) {
    const auto found = densities.find(trigram);
    return found == densities.end() ? 1.0 : found->second;
  };
  const struct {
    std::vector<std::string> fragments;
    std::string expression;
  } cases[] = {
      // The rarest first, then each while it still leaves out enough to be worth its list.
      {{"invoice"}, "\"inv\" \"nvo\" \"voi\""},
      // A trigram no note holds is enough alone.
      {{"invoice", "zqxw"}, "\"zqx\""},
      // The rarest over all fragments: once few candidates are left, no more.
      {{"invoice", "4471"}, "\"447\" \"471\" \"inv\""},
      // Even when every trigram is common, one is asked for.
      {{"there"}, "\"her\""},
  };
  for (const auto& [fragments, expression] : cases) {
    EXPECT_EQ(matchExpression(fragments, density), expression) << fragments[0];
  }
}

// A run is looked up in the vocabulary by its first and last trigram, counted in code points.
TEST(SqliteSearchIndex, RunsAreLookedUpByTheirOuterTrigrams) {
  const struct {
    std::string run;
    std::string expression;
  } cases[] = {
      {"the", "\"the\""},
      {"this", "\"thi\" \"his\""},
      {"registrant", "\"reg\" \"ant\""},
      {"straße", "\"str\" \"aße\""},
      {"σοφία", "\"σοφ\" \"φία\""},
      {"日本語", "\"日本語\""},
  };
  for (const auto& [run, expression] : cases) EXPECT_EQ(runTrigrams(run), expression) << run;
}

TEST(SqliteSearchIndex, WordsExpressionAsksForOneWordOfEachRun) {
  const std::vector<std::string> moralize = {"demoralize", "moralize"};
  const std::vector<std::string> fresh = {"fresh"};
  const std::vector<const std::vector<std::string>*> runs = {&moralize, &fresh};
  EXPECT_EQ(wordsExpression(runs), "(\"demoralize\" OR \"moralize\") AND (\"fresh\")");
}

}  // namespace
}  // namespace qm::storage::sqlite
