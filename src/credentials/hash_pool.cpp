#include "credentials/hash_pool.h"

#include "ground/cpu.h"

namespace qm::credentials {

boost::asio::thread_pool& hashPool() {
  // Never destroyed: at exit nothing joins the pool, so the process never waits for a hash
  // in progress, and no static destructor can run while a handler still awaits a result.
  static boost::asio::thread_pool* const pool = new boost::asio::thread_pool(usableCpuCount());
  return *pool;
}

}  // namespace qm::credentials
