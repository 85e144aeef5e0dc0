// The thread that runs this process's writes. SQLite admits one writer at a time, so writes
// queue for it in arrival order; an I/O thread hands its write over and serves other
// connections meanwhile, even while the write waits out another process's lock (up to the
// busy timeout). Reads run where they are asked for: with the write-ahead log they never wait
// for a writer.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "server/offload.h"

namespace qm::storage {

boost::asio::thread_pool& writerThread();

// Runs `work` (which runs its writing statements through conn()) on the writer thread.
template <typename Work>
auto onWriter(Work work) {
  return runOn(writerThread(), std::move(work));
}

}  // namespace qm::storage
