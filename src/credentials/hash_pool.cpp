#include "credentials/hash_pool.h"

#include "ground/cpu.h"

namespace qm::credentials {

OffloadPool& hashPool() {
  // Never destroyed: the server stops it explicitly before its I/O contexts go, and no
  // static destructor may run while a handler still awaits a result.
  static OffloadPool* const pool = new OffloadPool(usableCpuCount());
  return *pool;
}

}  // namespace qm::credentials
