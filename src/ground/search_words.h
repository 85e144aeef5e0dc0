// The words a words index holds for a note, and what a search looks up in it.
//
// A word is a maximal run of word characters of the folded text (see text_fold.h): ASCII
// letters and digits, and from U+0080 on the letters, digits and combining marks. Whether a
// character is one depends on its folded value alone, so a run of word characters in a folded
// query word lies, in every note that holds the query word, inside one word of that note. A
// word of over kLongestWord code points is kept as windows of kLongestWord code points, one
// starting every kLongestWord / 2, so that any run of up to kLongestWord / 2 of its code points
// lies whole in one window.
//
// Hence the contract: when a note holds a folded query word q in its title or its content,
// then for every r of indexRuns(q) some word of searchWords(title, content) contains r. An
// index of these words can hand over a superset of the notes that match, never fewer.
//
// The words depend on the Unicode version of the build (unicodeVersion() in text_fold.h): an
// index filled under another version must be filled again. Pure functions of their arguments;
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr size_t kLongestWord = 64;
// Runs shorter than this give a trigram look-up nothing to look for.
inline constexpr size_t kShortestRun = 3;

bool isWordCharacter(char32_t folded);

// The distinct words of the title and the content together, as UTF-8, sorted by bytes. None
// is empty; none holds an ASCII character other than a letter or a digit.
std::vector<std::string> searchWords(std::string_view title, std::string_view content);

// The same words joined by single spaces: the form an index is fed and, for a removal, given
// again. The same texts always give the same string under one Unicode version.
std::string searchWordsText(std::string_view title, std::string_view content);

// The runs of word characters in the folded query word `word` that have kShortestRun code
// points or more, each cut to its first kLongestWord / 2, as UTF-8, in the word's order.
std::vector<std::string> indexRuns(std::u32string_view word);

}  // namespace qm
