// The query of POST /api/searchnotes: words separated by white space, a part in double quotes
// being one word with its spaces. Nothing else in a query has a meaning. Words are kept case
// folded (Unicode simple case folding, one code point for one), the form notes are matched in.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::api {

inline constexpr size_t kMaxQueryCharacters = 1000;
inline constexpr size_t kMaxQueryWords = 16;

struct SearchQuery {
  // Each word as folded code points, in the order of the query; none is empty.
  std::vector<std::u32string> words;
};

// Reads `text` (UTF-8, as the body reader leaves it) into `out`. Returns the refusal text when
// the query is empty or only white space, over kMaxQueryCharacters code points or over
// kMaxQueryWords words; an empty text when it was read.
//
// A double quote opens a quoted word where a word may begin (at the start or after white
// space) and the next double quote closes it; a quote that is not closed runs to the end. A
// double quote inside a word is part of it. An empty quoted part ("") is no word.
std::string_view readSearchQuery(std::string_view text, SearchQuery* out);

// The parts of the query's words that an engine can look for in the notes' own bytes and in
// its index: the longest runs, in each word, of characters that nothing but themselves and
// their A-to-Z case partner fold to (so that ignoring the case of A to Z alone, or folding any
// letters besides, finds every note holding the run), and that are no control character, '"'
// or '\'. Every note that matches the query holds each of them, ignoring the case of A to Z,
// in its title or its content. As UTF-8, the runs of three characters or more (which a
// trigram index can look for) first, each group in the query's order.
std::vector<std::string> indexFragments(const SearchQuery& query);

// Whether each word is one of indexFragments() whole, no character of it left out: then an
// engine that checks every fragment hands over only notes that match.
bool fragmentsAreWords(const SearchQuery& query);

// The query's words made of printable ASCII alone (no control character), in the query's
// order, each as UTF-8 with every letter that other characters fold to (s and k, which the
// long s and the Kelvin sign fold to) as U+0000, standing for any one character. Every note
// that matches the query holds each, ignoring the case of A to Z, in its title or its content,
// with one character where each U+0000 stands; an engine may check them where it checks the
// fragments, and then hands over few notes that do not match.
std::vector<std::string> asciiWordShapes(const SearchQuery& query);

// Whether each word is one of indexFragments() whole or one of asciiWordShapes(): then an
// engine that checks them all hands over few notes besides those that match.
bool wordsAreChecked(const SearchQuery& query);

}  // namespace qm::api
