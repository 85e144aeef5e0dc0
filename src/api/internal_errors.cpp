/*
 * Keeps one process-wide tally per error code behind a mutex; an entry appears when its code is
 * first counted.
 */
#include "api/internal_errors.h"

#include <mutex>

namespace qm::api {
namespace {

struct Counts {
  std::mutex mutex;
  std::map<std::string, uint64_t, std::less<>> byCode;
};

Counts& counts() {
  static Counts* const kept = new Counts;  // counted until the very end
  return *kept;
}

}  // namespace

void countInternalError(std::string_view code) {
  Counts& all = counts();
  std::lock_guard lock(all.mutex);
  // The transparent comparator lets a string_view be looked up without building a string.
  auto found = all.byCode.find(code);
  if (found == all.byCode.end()) found = all.byCode.emplace(std::string(code), 0).first;
  ++found->second;
}

std::map<std::string, uint64_t> internalErrorCounts() {
  Counts& all = counts();
  std::lock_guard lock(all.mutex);
  // Copied under the lock, so callers read a consistent snapshot.
  return {all.byCode.begin(), all.byCode.end()};
}

}  // namespace qm::api
