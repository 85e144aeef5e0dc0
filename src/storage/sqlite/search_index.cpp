#include "storage/sqlite/search_index.h"

#include <algorithm>
#include <vector>

#include "ground/utf8.h"

namespace qm::storage::sqlite {
namespace {

// Enough to narrow a search to the notes that hold a few long words.
constexpr size_t kMostTrigrams = 24;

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

std::string matchExpression(std::span<const std::string> fragments) {
  // Each fragment's trigrams, then taken from every fragment in turn, so that each is asked for.
  std::vector<std::vector<std::string_view>> perFragment;
  for (const std::string& fragment : fragments) {
    std::vector<size_t> starts;  // the byte where each code point begins
    for (size_t i = 0; i < fragment.size(); ++i) {
      if (!isContinuation(fragment[i])) starts.push_back(i);
    }
    starts.push_back(fragment.size());
    // Every trigram: the index keeps no positions, so each one more it intersects leaves out
    // notes that hold the fragment's letters but not the fragment, which cost far more to read.
    std::vector<std::string_view>& own = perFragment.emplace_back();
    for (size_t i = 0; i + 3 < starts.size(); ++i) {
      own.emplace_back(fragment.data() + starts[i], starts[i + 3] - starts[i]);
    }
  }
  std::vector<std::string_view> trigrams;
  for (size_t round = 0; trigrams.size() < kMostTrigrams; ++round) {
    bool any = false;
    for (const std::vector<std::string_view>& own : perFragment) {
      if (round >= own.size() || trigrams.size() == kMostTrigrams) continue;
      any = true;
      if (std::find(trigrams.begin(), trigrams.end(), own[round]) == trigrams.end()) {
        trigrams.push_back(own[round]);
      }
    }
    if (!any) break;
  }
  std::string expression;
  for (std::string_view trigram : trigrams) {
    if (!expression.empty()) expression.push_back(' ');
    expression.push_back('"');
    expression.append(trigram);
    expression.push_back('"');
  }
  return expression;
}

}  // namespace qm::storage::sqlite
