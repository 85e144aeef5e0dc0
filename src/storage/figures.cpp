/*
 * Supplies the histogram's doubling batch-size bounds and the process's single set of write
 * figures, created on first use.
 */
#include "storage/figures.h"

#include <array>

namespace qm::storage {

std::span<const uint64_t> WriteFigures::batchSizeBounds() {
  // Static because the returned span only points into the array, which must outlive the call.
  static constexpr std::array<uint64_t, 8> kBounds = {1, 2, 4, 8, 16, 32, 64, 128};
  return kBounds;
}

WriteFigures& writeFigures() {
  static WriteFigures* const figures = new WriteFigures;  // counted until the very end
  return *figures;
}

}  // namespace qm::storage
