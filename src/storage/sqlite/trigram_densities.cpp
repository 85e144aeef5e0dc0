#include "storage/sqlite/trigram_densities.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/sqlite/snapshot.h"

namespace qm::storage::sqlite {
namespace {

// Enough notes to tell a trigram in most notes from one in a few, read in well under a
// millisecond.
constexpr int64_t kProbedNotes = 64;
constexpr auto kRememberedFor = std::chrono::minutes(10);
// A bound on the memory: all is forgotten at once when it is reached.
constexpr size_t kMostRemembered = size_t{1} << 16;

struct Remembered {
  double density = 1;
  std::chrono::steady_clock::time_point at;
};

struct Memory {
  std::mutex mutex;
  std::unordered_map<std::string, Remembered> remembered;
};

// Never destroyed, so that a search still running while the process exits finds it there.
Memory& memory() {
  static Memory* const kept = new Memory();
  return *kept;
}

}  // namespace

double trigramDensity(Snapshot& snapshot, std::string_view trigram, int64_t newestId) {
  const auto now = std::chrono::steady_clock::now();
  std::string key(trigram);
  Memory& kept = memory();
  {
    std::lock_guard lock(kept.mutex);
    const auto found = kept.remembered.find(key);
    if (found != kept.remembered.end() && now - found->second.at < kRememberedFor) {
      return found->second.density;
    }
  }
  const std::string expression = "\"" + key + "\"";
  int64_t held = 0;
  int64_t oldest = 0;
  const Status read = snapshot.queryRow(
      "SELECT count(*), COALESCE(min(rowid), 0) FROM (SELECT rowid FROM notes_search "
      "WHERE notes_search MATCH ?1 ORDER BY rowid DESC LIMIT ?2)",
      {std::string_view(expression), kProbedNotes}, [&](const Rows& row) {
        Status status = row.readInt(0, &held);
        if (status.ok()) status = row.readInt(1, &oldest);
        return status;
      });
  if (!read.ok()) return 1;
  // All the notes holding it, or the probed ones over the ids they reach back across.
  const double density =
      held < kProbedNotes
          ? static_cast<double>(held) / static_cast<double>(std::max<int64_t>(newestId, 1))
          : static_cast<double>(held) /
                static_cast<double>(std::max<int64_t>(newestId - oldest + 1, held));
  std::lock_guard lock(kept.mutex);
  if (kept.remembered.size() >= kMostRemembered) kept.remembered.clear();
  kept.remembered[std::move(key)] = {std::min(density, 1.0), now};
  return std::min(density, 1.0);
}

}  // namespace qm::storage::sqlite
