// The threads that run SQLite searches, apart from the I/O threads: a search may read and
// match thousands of notes, and on an I/O thread it would hold up every other request of the
// connections that thread serves. Half the CPUs the process may run on (one at least), so
// that searches alone never take every CPU from the requests and the writer; excess searches
// queue. Their priority is lowered: when every CPU is busy, saving a note, reading one and the
// other short requests go first and searches take longer. Each job reads on a snapshot it
// makes and ends on its pool thread.
#pragma once

#include "ground/offload.h"

namespace qm::storage::sqlite {

// Steps of nice: a thread at nice 10 weighs about a tenth of one at 0.
inline constexpr int kSearchPriorityLowered = 10;

// The process's pool; stopped by the store's stop(), before the I/O contexts go.
OffloadPool& searchThreads();

}  // namespace qm::storage::sqlite
