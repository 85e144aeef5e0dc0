#include "storage/postgres/word_statistics.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qm::storage::postgres {
namespace {

constexpr auto kKeptFor = std::chrono::minutes(10);
// Statistics that list no word (the table not yet analyzed) are read again sooner: until they
// come, every run counts as rare.
constexpr auto kEmptyKeptFor = std::chrono::seconds(10);

struct Statistics {
  double notes = 0;
  double unlisted = 0;  // the share of a word not listed
  std::unordered_map<int32_t, double> shares;
};

struct Kept {
  std::mutex mutex;
  std::shared_ptr<const Statistics> statistics;
  std::chrono::steady_clock::time_point read;
  bool reading = false;
};

// Never destroyed: a search still running at exit may ask.
Kept& kept() {
  static Kept* const instance = new Kept;
  return *instance;
}

}  // namespace

const Statement kWordStatistics{
    "qm_word_statistics",
    "SELECT -1::bigint, GREATEST(reltuples, 0)::bigint FROM pg_class "
    "WHERE oid = 'notes_search_words'::regclass "
    "UNION ALL SELECT u.e::bigint, (u.f * 1e9)::bigint FROM pg_stats s, "
    "unnest(s.most_common_elems::text::integer[], s.most_common_elem_freqs) AS u(e, f) "
    "WHERE s.schemaname = current_schema() AND s.tablename = 'notes_search_words' "
    "AND s.attname = 'words' AND u.e IS NOT NULL"};

bool wordStatisticsDue(std::chrono::steady_clock::time_point now) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.reading) return false;
  if (k.statistics && now - k.read < (k.statistics->shares.empty() ? kEmptyKeptFor : kKeptFor)) {
    return false;
  }
  k.reading = true;
  return true;
}

void rememberWordStatistics(const Result& rows, std::chrono::steady_clock::time_point now) {
  auto statistics = std::make_shared<Statistics>();
  double least = 1;
  for (int row = 0; row < rows.rows(); ++row) {
    int64_t word = 0;
    int64_t value = 0;
    if (!rows.readInt(row, 0, &word).ok() || !rows.readInt(row, 1, &value).ok()) continue;
    if (word < 0) {
      statistics->notes = static_cast<double>(value);
      continue;
    }
    const double share = static_cast<double>(value) / 1e9;
    statistics->shares[static_cast<int32_t>(word)] = share;
    least = std::min(least, share);
  }
  statistics->unlisted = statistics->shares.empty() ? 0 : least;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.statistics = std::move(statistics);
  k.read = now;
  k.reading = false;
}

void forgoWordStatistics() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.reading = false;
}

double reckonNotes(std::span<const int32_t> words) {
  std::shared_ptr<const Statistics> statistics;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    statistics = k.statistics;
  }
  if (!statistics) return 0;
  double share = 0;
  for (int32_t word : words) {
    const auto found = statistics->shares.find(word);
    share += found != statistics->shares.end() ? found->second : statistics->unlisted;
  }
  return std::min(share, 1.0) * statistics->notes;
}

double reckonedTotal() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.statistics ? k.statistics->notes : 0;
}

}  // namespace qm::storage::postgres
