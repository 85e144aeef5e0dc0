#include "storage/sqlite/search_index.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ground/utf8.h"

namespace qm::storage::sqlite {
namespace {

// Enough to narrow a search to the notes that hold a few long words.
constexpr size_t kMostTrigrams = 24;
// What reading and checking a candidate note costs, in entries of a trigram's list of notes.
// Tuned on the search benchmark's 100,000 notes of English (medians of its queries of one to
// three words: 20, 50, 150, 500, 1500, all trigrams); 500 was about the best, since trigrams
// are far from independent and each one cuts the candidates by less than reckoned.
constexpr double kCandidateCost = 500;

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string likePattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\0') {
      pattern.push_back('_');
      continue;
    }
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

bool isAscii(std::string_view fragment) {
  return std::all_of(fragment.begin(), fragment.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

std::span<const std::string> indexedFragments(std::span<const std::string> fragments) {
  size_t count = 0;
  while (count < fragments.size() && utf8::codePoints(fragments[count]) >= 3) ++count;
  return fragments.first(count);
}

std::string matchExpression(std::span<const std::string> fragments,
                            const std::function<double(std::string_view)>& density) {
  struct Trigram {
    double density;
    size_t fragment;
    std::string_view text;
  };
  std::vector<Trigram> trigrams;
  for (size_t f = 0; f < fragments.size(); ++f) {
    const std::string& fragment = fragments[f];
    std::vector<size_t> starts;  // the byte where each code point begins
    for (size_t i = 0; i < fragment.size(); ++i) {
      if (!isContinuation(fragment[i])) starts.push_back(i);
    }
    starts.push_back(fragment.size());
    for (size_t i = 0; i + 3 < starts.size(); ++i) {
      const std::string_view text(fragment.data() + starts[i], starts[i + 3] - starts[i]);
      const auto same = [&](const Trigram& t) { return t.text == text; };
      if (std::ranges::none_of(trigrams, same)) trigrams.push_back({density(text), f, text});
    }
  }
  std::ranges::stable_sort(trigrams, {}, &Trigram::density);
  // The rarest first, each one more while what it leaves out is worth reading its list: a
  // trigram of density d costs reading d of the notes' entries in its list, and saves reading
  // and checking (1 - d) of the candidates left, each of which costs as much as
  // kCandidateCost entries. The candidates left are reckoned as the product of the densities,
  // the square root for a second trigram of one fragment (the trigrams of a word come
  // together far more often than apart).
  std::vector<std::string_view> chosen;
  std::vector<bool> represented(fragments.size(), false);
  double left = 1;
  for (const Trigram& trigram : trigrams) {
    if (chosen.size() == kMostTrigrams) break;
    const double narrows =
        represented[trigram.fragment] ? std::sqrt(trigram.density) : trigram.density;
    if (!chosen.empty() && left * (1 - narrows) * kCandidateCost <= trigram.density) continue;
    chosen.push_back(trigram.text);
    represented[trigram.fragment] = true;
    left *= narrows;
  }
  std::string expression;
  for (std::string_view trigram : chosen) {
    if (!expression.empty()) expression.push_back(' ');
    expression.push_back('"');
    expression.append(trigram);
    expression.push_back('"');
  }
  return expression;
}

std::string runTrigrams(std::string_view run) {
  std::vector<size_t> starts;  // the byte where each code point begins
  for (size_t i = 0; i < run.size(); ++i) {
    if (!isContinuation(run[i])) starts.push_back(i);
  }
  starts.push_back(run.size());
  const auto trigram = [&](size_t at) {
    return "\"" + std::string(run.substr(starts[at], starts[at + 3] - starts[at])) + "\"";
  };
  if (starts.size() < 4) return "\"" + std::string(run) + "\"";
  const size_t last = starts.size() - 4;
  return last == 0 ? trigram(0) : trigram(0) + " " + trigram(last);
}

std::string wordsExpression(std::span<const std::vector<std::string>* const> runWords) {
  std::string expression;
  for (const std::vector<std::string>* held : runWords) {
    const std::vector<std::string>& words = *held;
    if (!expression.empty()) expression += " AND ";
    expression.push_back('(');
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) expression += " OR ";
      expression += '"' + words[i] + '"';
    }
    expression.push_back(')');
  }
  return expression;
}

}  // namespace qm::storage::sqlite
