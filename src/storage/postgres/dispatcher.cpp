#include "storage/postgres/dispatcher.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace qm::storage::postgres {

Dispatcher::Dispatcher(Pool& pool) : pool_(pool), threads_(pool.size()), tickets_(pool.size()) {}

Dispatcher::~Dispatcher() { finish(); }

boost::asio::awaitable<void> Dispatcher::takeTicket() {
  {
    std::lock_guard lock(mutex_);
    if (tickets_ > 0) {
      --tickets_;
      co_return;
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        boost::asio::any_io_executor caller =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        std::unique_lock lock(mutex_);
        if (tickets_ > 0) {  // one came back since the first look
          --tickets_;
          lock.unlock();
          boost::asio::post(caller, std::move(handler));
          return;
        }
        waiting_.push_back(Waiter{std::move(handler), std::move(caller)});
      },
      boost::asio::use_awaitable);
}

void Dispatcher::giveTicket() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    ++tickets_;
    return;
  }
  // The ticket goes straight to the longest waiter.
  Waiter next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  boost::asio::post(next.caller, std::move(next.resume));
}

void Dispatcher::release(Hold& hold, std::function<void(Connection&)> last) {
  if (!hold.ticket_) return;
  hold.ticket_ = false;
  boost::asio::post(threads_,
                    [this, lease = std::move(hold.lease_), last = std::move(last)]() mutable {
                      if (lease) last(lease->connection());
                      lease.reset();
                      giveTicket();
                    });
}

void Dispatcher::finish() { threads_.join(); }

}  // namespace qm::storage::postgres
