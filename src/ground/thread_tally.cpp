/*
 * Keeps a list of one counter block per counting thread and adds the blocks up on demand. The
 * mutex guards the list, not the slots, which are atomics read while their threads go on writing.
 */
#include "ground/thread_tally.h"

#include <memory>
#include <mutex>
#include <vector>

namespace qm::tally {
namespace {

struct Blocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> all;
};

Blocks& blocks() {
  static Blocks* listed = new Blocks;  // never destroyed: threads may count until the end
  return *listed;
}

Block* listNewBlock() {
  auto block = std::make_unique<Block>();
  // Taken before the move; the block itself stays put when the vector grows.
  Block* own = block.get();
  std::lock_guard lock(blocks().mutex);
  blocks().all.push_back(std::move(block));
  return own;
}

}  // namespace

Block& ownBlock() {
  // Initialized once per thread, so only a thread's first count takes the lock.
  thread_local Block* const own = listNewBlock();
  return *own;
}

void sum(std::span<uint64_t, kSlots> out) {
  std::fill(out.begin(), out.end(), 0);
  std::lock_guard lock(blocks().mutex);
  for (const auto& block : blocks().all) {
    for (size_t slot = 0; slot < kSlots; ++slot) {
      out[slot] += block->slots[slot].load(std::memory_order_relaxed);
    }
  }
}

}  // namespace qm::tally
