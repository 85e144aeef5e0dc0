#include "storage/postgres/async_pool.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ground/cpu.h"

namespace qm::storage::postgres {
namespace {

size_t sizeOrCpus(size_t size) { return size > 0 ? size : usableCpuCount(); }

}  // namespace

AsyncPool::AsyncPool(std::string url, size_t size) {
  const size_t count = sizeOrCpus(size);
  writeLimit_ = count >= 2 ? count - std::max<size_t>(1, count / 4) : count;
  for (size_t i = 0; i < count; ++i) {
    connections_.push_back(std::make_unique<AsyncConnection>(url));
    idle_.push_back(connections_.back().get());
  }
}

bool AsyncPool::mayTake(Use use) const {
  return idle_.size() > reserved_ && (use == Use::kRead || writes_ < writeLimit_);
}

void AsyncPool::count(Use use) {
  if (use == Use::kWrite) ++writes_;
}

boost::asio::awaitable<AsyncConnection*> AsyncPool::take(Use use) {
  AsyncConnection* connection = nullptr;
  {
    // No waiter may ever take an idle connection (give() wakes the first that may), so one
    // free for this use goes to it without queueing past anybody.
    std::lock_guard lock(mutex_);
    if (mayTake(use)) {
      count(use);
      connection = popIdle();
    }
  }
  if (connection == nullptr) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, use](auto handler) {
          boost::asio::any_io_executor caller =
              boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
          std::unique_lock lock(mutex_);
          if (mayTake(use)) {  // one came back since the first look
            count(use);
            ++reserved_;
            lock.unlock();
            boost::asio::post(caller, std::move(handler));
            return;
          }
          waiting_.push_back(Waiter{use, std::move(handler), std::move(caller)});
        },
        boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    --reserved_;
    connection = popIdle();
  }
  co_return connection;
}

AsyncConnection* AsyncPool::popIdle() {
  // The most recently returned connection first: it is the likeliest to be warm.
  AsyncConnection* connection = idle_.back();
  idle_.pop_back();
  return connection;
}

void AsyncPool::give(AsyncConnection* connection, Use use) {
  std::unique_lock lock(mutex_);
  idle_.push_back(connection);
  if (use == Use::kWrite) --writes_;
  // The connection goes straight to the longest waiter that may take it: a read passes writes
  // that wait for their limit.
  for (auto waiter = waiting_.begin(); waiter != waiting_.end(); ++waiter) {
    if (!mayTake(waiter->use)) continue;
    count(waiter->use);
    ++reserved_;
    Waiter next = std::move(*waiter);
    waiting_.erase(waiter);
    lock.unlock();
    boost::asio::post(next.caller, std::move(next.resume));
    return;
  }
}

void AsyncPool::closeIdle() {
  std::lock_guard lock(mutex_);
  for (AsyncConnection* connection : idle_) connection->close();
}

}  // namespace qm::storage::postgres
