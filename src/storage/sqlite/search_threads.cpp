#include "storage/sqlite/search_threads.h"

#include <algorithm>

#include "ground/cpu.h"

namespace qm::storage::sqlite {

OffloadPool& searchThreads() {
  // Never destroyed: a handler may still await a search when static destructors would run.
  static OffloadPool* const pool =
      new OffloadPool(std::max(1u, usableCpuCount() / 2), kSearchPriorityLowered);
  return *pool;
}

}  // namespace qm::storage::sqlite
