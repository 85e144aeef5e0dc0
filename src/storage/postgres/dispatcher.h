// Runs the server's database work on the pool's connections, from coroutines that never
// block: a coroutine that finds every connection taken waits, suspended, in arrival order,
// and the I/O thread that ran it serves other requests meanwhile.
//
// Work runs on threads of the dispatcher's own, one per connection. A connection can be held
// across several pieces of work (a read view keeps its read transaction on one connection);
// the work of a holder never waits for a connection nor for a thread, so holders cannot
// starve each other: every piece of work that runs holds a connection, and there is a thread
// for each.
//
// Writes may hold all connections but a quarter (at least one, when there are two or more):
// writes stuck behind another program's lock then leave room for reads, which go on.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ground/offload.h"
#include "storage/postgres/pool.h"

namespace qm::storage::postgres {

class Dispatcher {
 public:
  // Hands out the connections of `pool`, which nothing else leases meanwhile.
  explicit Dispatcher(Pool& pool);
  // Waits for the work handed over (see finish()).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A connection kept for several pieces of work: taken by the first run() on it and given
  // back by release(). Used by one coroutine at a time.
  class Hold {
   public:
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool held() const { return lease_ != nullptr || ticket_; }

   private:
    friend class Dispatcher;
    std::unique_ptr<Pool::Lease> lease_;
    bool ticket_ = false;
  };

  // Runs the write `work(Connection&)` on a connection of its own, leased for the work's
  // duration, and resumes the caller on its own executor with what `work` returned.
  template <typename Work>
  auto run(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> {
    co_await takeTicket(Use::kWrite);
    co_return co_await runOn(threads_, [this, work = std::move(work)]() mutable {
      struct GiveBack {
        Dispatcher& dispatcher;
        ~GiveBack() { dispatcher.giveTicket(Use::kWrite); }
      } giveBack{*this};
      Pool::Lease lease(pool_);
      return work(lease.connection());
    });
  }

  // The same for reads on the connection of `hold`, which the first call takes.
  template <typename Work>
  auto run(Hold& hold, Work work)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> {
    if (!hold.ticket_) {
      co_await takeTicket(Use::kRead);
      hold.ticket_ = true;
    }
    co_return co_await runOn(threads_, [this, &hold, work = std::move(work)]() mutable {
      if (!hold.lease_) hold.lease_ = std::make_unique<Pool::Lease>(pool_);
      return work(hold.lease_->connection());
    });
  }

  // Gives the connection of `hold` back without waiting: `last(Connection&)` runs on it
  // first, on a thread of the dispatcher. Nothing happens when `hold` holds nothing.
  void release(Hold& hold, std::function<void(Connection&)> last);

  // Waits until the work handed over so far (releases included) has run. For the orderly
  // stop, once no request runs any more.
  void finish();

 private:
  enum class Use { kRead, kWrite };
  // Waits, suspended, for the right to lease a connection; giveTicket() hands it back.
  boost::asio::awaitable<void> takeTicket(Use use);
  void giveTicket(Use use);
  // Whether a ticket is free for `use` (mutex_ held), and taking it.
  bool mayTake(Use use) const;
  void take(Use use);

  Pool& pool_;
  boost::asio::thread_pool threads_;
  std::mutex mutex_;
  size_t tickets_;
  size_t writes_ = 0;  // tickets held by writes
  size_t writeLimit_;  // how many writes may hold at once
  struct Waiter {
    Use use;
    boost::asio::any_completion_handler<void()> resume;
    boost::asio::any_io_executor caller;  // tracks work: the caller's context keeps running
  };
  // A list: a waiter leaves from any place without moving the others (Boost 1.81's
  // any_completion_handler cannot be move-assigned).
  std::list<Waiter> waiting_;
};

}  // namespace qm::storage::postgres
