// The threads that run SQLite searches, apart from the I/O threads: a search may read and
// match thousands of notes, and on an I/O thread it would hold up every other request of the
// connections that thread serves. Half the CPUs the process may run on (one at least), so
// that searches alone never take every CPU from the requests and the writer; excess searches
// queue. Each job reads on a snapshot it makes and ends on its pool thread.
#pragma once

#include "ground/offload.h"

namespace qm::storage::sqlite {

// The process's pool; stopped by the store's stop(), before the I/O contexts go.
OffloadPool& searchThreads();

}  // namespace qm::storage::sqlite
