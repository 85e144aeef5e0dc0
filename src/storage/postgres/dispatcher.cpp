#include "storage/postgres/dispatcher.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace qm::storage::postgres {

Dispatcher::Dispatcher(Pool& pool)
    : pool_(pool),
      threads_(pool.size()),
      tickets_(pool.size()),
      writeLimit_(pool.size() >= 2 ? pool.size() - std::max<size_t>(1, pool.size() / 4)
                                   : pool.size()) {}

Dispatcher::~Dispatcher() { finish(); }

bool Dispatcher::mayTake(Use use) const {
  return tickets_ > 0 && (use == Use::kRead || writes_ < writeLimit_);
}

void Dispatcher::take(Use use) {
  --tickets_;
  if (use == Use::kWrite) ++writes_;
}

boost::asio::awaitable<void> Dispatcher::takeTicket(Use use) {
  // No waiter may ever take a free ticket (giveTicket() hands each to the first that may), so
  // one that is free for this use goes to it without queueing past anybody.
  {
    std::lock_guard lock(mutex_);
    if (mayTake(use)) {
      take(use);
      co_return;
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, use](auto handler) {
        boost::asio::any_io_executor caller =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        std::unique_lock lock(mutex_);
        if (mayTake(use)) {  // one came back since the first look
          take(use);
          lock.unlock();
          boost::asio::post(caller, std::move(handler));
          return;
        }
        waiting_.push_back(Waiter{use, std::move(handler), std::move(caller)});
      },
      boost::asio::use_awaitable);
}

void Dispatcher::giveTicket(Use use) {
  std::unique_lock lock(mutex_);
  ++tickets_;
  if (use == Use::kWrite) --writes_;
  // The ticket goes straight to the longest waiter that may take it: a read passes writes
  // that wait for their limit.
  for (auto waiter = waiting_.begin(); waiter != waiting_.end(); ++waiter) {
    if (!mayTake(waiter->use)) continue;
    take(waiter->use);
    Waiter next = std::move(*waiter);
    waiting_.erase(waiter);
    lock.unlock();
    boost::asio::post(next.caller, std::move(next.resume));
    return;
  }
}

void Dispatcher::release(Hold& hold, std::function<void(Connection&)> last) {
  if (!hold.ticket_) return;
  hold.ticket_ = false;
  boost::asio::post(threads_,
                    [this, lease = std::move(hold.lease_), last = std::move(last)]() mutable {
                      if (lease) last(lease->connection());
                      lease.reset();
                      giveTicket(Use::kRead);
                    });
}

void Dispatcher::finish() { threads_.join(); }

}  // namespace qm::storage::postgres
