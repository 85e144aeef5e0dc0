// The connections of the PostgreSQL engine, leased to coroutines that never block: a
// coroutine that finds every connection taken waits, suspended, in arrival order, and the
// I/O thread that ran it serves other requests meanwhile. The leased connection's operations
// run on the coroutine's own executor (see AsyncConnection): no thread but the caller's takes
// part.
//
// Writes may hold all connections but a quarter (at least one, when there are two or more):
// writes stuck behind another program's lock then leave room for reads, which go on.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ground/histogram.h"
#include "storage/figures.h"
#include "storage/postgres/async_connection.h"

namespace qm::storage::postgres {

class AsyncPool {
 public:
  enum class Use { kRead, kWrite };

  // `size` connections to `url` (0: one per CPU this process may run on), each operation on
  // them bounded by `timeout`. Opens none: each opens on its first lease.
  AsyncPool(std::string url, size_t size, std::chrono::milliseconds timeout = kDefaultTimeout);
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  size_t size() const { return connections_.size(); }

  // A connection for the calling coroutine until give(); null once the pool is stopping, or
  // when none became free before `deadline` (then stopping() tells which).
  boost::asio::awaitable<AsyncConnection*> take(Use use,
                                                std::chrono::steady_clock::time_point deadline);
  // The deadline of an operation that starts now.
  std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::now() + hosts_->timeout();
  }
  // The bound of an operation whose work grows with the `bytes` it stores: the timeout plus
  // a second per MiB, so that a large import the server accepted is not cut off by the bound
  // meant for ordinary requests, and stays bounded. Text whose trigrams are all distinct
  // stores at about 1 MB/s with the search index (ordinary text several times faster).
  static constexpr size_t kBytesPerSecond = 1u << 20;
  std::chrono::milliseconds timeoutFor(size_t bytes) const {
    return hosts_->timeout() + std::chrono::milliseconds(bytes * 1000 / kBytesPerSecond);
  }
  std::chrono::milliseconds timeout() const { return hosts_->timeout(); }
  bool stopping();
  void give(AsyncConnection* connection, Use use);

  // Brackets each operation on a leased connection, which runs on `executor`: false once the
  // pool is stopping, when the operation must not start (and has nothing to end).
  bool beginOperation(AsyncConnection* connection, const boost::asio::any_io_executor& executor);
  void endOperation(AsyncConnection* connection);

  // At the stop, while the callers' executors still run: no lease and no operation starts any
  // more, the callers waiting for a connection resume without one, the operations under way
  // get `grace` to finish and are cancelled after it. Returns once none runs. Blocks.
  void stop(std::chrono::milliseconds grace);

  // Ends the sessions of the connections nobody holds (for the orderly stop).
  void closeIdle();

  // For the metrics; any thread.
  PoolFigures figures() const;

 private:
  // Whether a lease is free for `use` (mutex_ held), and taking it.
  bool mayTake(Use use) const;
  void count(Use use);
  AsyncConnection* popIdle();
  // Resumes the caller once a connection is counted for it (*granted set), at the stop, or
  // when `expiry` (on the caller's executor) fires first.
  boost::asio::awaitable<void> waitForTurn(Use use, std::shared_ptr<bool> granted,
                                           boost::asio::steady_timer& expiry);
  // The waiter owning `granted` gives up: resumed without a connection, if still waiting.
  void giveUp(const std::shared_ptr<bool>& granted);

  std::shared_ptr<const Hosts> hosts_;
  std::vector<std::unique_ptr<AsyncConnection>> connections_;
  mutable std::mutex mutex_;
  uint64_t waits_ = 0;  // takes that waited, under mutex_
  Histogram waitNanoseconds_{durationBounds()};
  std::vector<AsyncConnection*> idle_;
  size_t writes_ = 0;  // leases held by writes
  size_t writeLimit_;  // how many writes may hold at once
  struct Waiter {
    Use use;
    boost::asio::any_completion_handler<void()> resume;
    boost::asio::any_io_executor caller;  // tracks work: the caller's context keeps running
    std::shared_ptr<bool> granted;        // false when woken by the stop
  };
  // A list: a waiter leaves from any place without moving the others (Boost 1.81's
  // any_completion_handler cannot be move-assigned). A waiter woken up has its lease counted
  // already; `reserved_` is how many of the idle connections are theirs.
  std::list<Waiter> waiting_;
  size_t reserved_ = 0;
  bool stopping_ = false;
  // The operations running, each with the executor it runs on (where it can be cancelled).
  std::map<AsyncConnection*, boost::asio::any_io_executor> running_;
  std::condition_variable operationsEnded_;
};

}  // namespace qm::storage::postgres
