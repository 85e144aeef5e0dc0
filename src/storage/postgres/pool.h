// The pool of connections to the PostgreSQL database of DATABASE_URL, with a worker thread
// for each connection: the start-up check and the database commands use it, while requests run
// on the engine's own connections (storage/postgres/async_pool.h). Work given to run() goes to
// a worker with a leased connection while the awaiting coroutine waits. Work beyond the number
// of workers queues in arrival order.
//
// Each connection prepares the named statements it runs on first use (Connection::run) and
// opens itself again after it broke: the work that found it broken fails with the error,
// the work after it runs on a fresh session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ground/offload.h"
#include "ground/status.h"
#include "storage/postgres/connection.h"

namespace qm::storage::postgres {

class Pool {
 public:
  // `size` connections to `url` (0: one per CPU this process may run on) and as many
  // workers, every wait for the server bounded by `timeout`. Opens no connection.
  explicit Pool(std::string url, size_t size = 0,
                std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits for the work that was handed over, then closes the connections.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t size() const { return connections_.size(); }

  // Opens every connection now (the start-up check); the first failure is returned.
  Status open();
  // Ends the sessions of the connections that are not leased (for the orderly stop).
  void closeIdle();

  // Runs `work(Connection&)` on a worker with a leased connection and resumes the awaiting
  // coroutine on its own executor with what `work` returned. An exception thrown by `work`
  // is rethrown in the coroutine. The connection goes back when `work` returns, any
  // transaction that it left open rolled back.
  template <typename Work>
  auto run(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> {
    return workers_.run([this, work = std::move(work)]() mutable {
      Lease lease(*this);
      return work(lease.connection());
    });
  }

  // The same on the calling thread, which blocks meanwhile: for the command-line commands
  // and tests, never for an I/O thread.
  template <typename Work>
  auto runHere(Work&& work) -> std::invoke_result_t<Work&, Connection&> {
    Lease lease(*this);
    return work(lease.connection());
  }

  // Holds one connection until destroyed; waits while every connection is leased.
  class Lease {
   public:
    explicit Lease(Pool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& connection() { return *connection_; }

   private:
    Pool& pool_;
    Connection* connection_;
  };

 private:
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Connection*> idle_;
  OffloadPool workers_;
};

// The process-wide pool, made at start-up when DATABASE_URL is set.
void initPool(std::string url, size_t size = 0,
              std::chrono::milliseconds timeout = kDefaultTimeout);
bool havePool();
Pool& pool();

}  // namespace qm::storage::postgres
