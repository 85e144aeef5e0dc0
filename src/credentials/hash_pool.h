// The bounded pool that runs password hashing: one thread per CPU the process may run on,
// so at most that many 32 MiB scrypt tables exist at once. Excess requests queue. A handler
// awaits the result without holding its I/O thread. A queued hash whose caller is cancelled
// (its client hung up) is dropped, not run.
#pragma once

#include <utility>

#include "ground/offload.h"

namespace qm::credentials {

OffloadPool& hashPool();

// Runs `work` on the hashing pool and resumes the caller on its own executor with the result.
template <typename Work>
auto onHashPool(Work work) {
  return hashPool().run(std::move(work));
}

}  // namespace qm::credentials
