#include "storage/writer.h"

namespace qm::storage {

boost::asio::thread_pool& writerThread() {
  // Never destroyed, like the hashing pool: nothing may wait for it at exit.
  static boost::asio::thread_pool* const thread = new boost::asio::thread_pool(1);
  return *thread;
}

}  // namespace qm::storage
