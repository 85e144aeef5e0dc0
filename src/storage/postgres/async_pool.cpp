#include "storage/postgres/async_pool.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ground/cpu.h"

namespace qm::storage::postgres {
namespace {

size_t sizeOrCpus(size_t size) { return size > 0 ? size : usableCpuCount(); }

}  // namespace

AsyncPool::AsyncPool(std::string url, size_t size, std::chrono::milliseconds timeout)
    : hosts_(std::make_shared<Hosts>(std::move(url), timeout)) {
  const size_t count = sizeOrCpus(size);
  writeLimit_ = count >= 2 ? count - std::max<size_t>(1, count / 4) : count;
  for (size_t i = 0; i < count; ++i) {
    connections_.push_back(std::make_unique<AsyncConnection>(hosts_));
    idle_.push_back(connections_.back().get());
  }
}

bool AsyncPool::mayTake(Use use) const {
  return !stopping_ && idle_.size() > reserved_ && (use == Use::kRead || writes_ < writeLimit_);
}

void AsyncPool::count(Use use) {
  if (use == Use::kWrite) ++writes_;
}

bool AsyncPool::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

boost::asio::awaitable<AsyncConnection*> AsyncPool::take(
    Use use, std::chrono::steady_clock::time_point deadline) {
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
    const auto started = std::chrono::steady_clock::now();
    const std::shared_ptr<bool> granted = std::make_shared<bool>(false);
    // Connections held by operations that hang on a server are let go at those operations'
    // deadlines; a request waits for one no longer than for the server itself.
    boost::asio::steady_timer expiry(co_await boost::asio::this_coro::executor, deadline);
    co_await waitForTurn(use, granted, expiry);
    expiry.cancel();
    if (!*granted) co_return nullptr;
    std::lock_guard lock(mutex_);
    --reserved_;
    connection = popIdle();
    ++waits_;
    waitNanoseconds_.observe(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()));
  }
  co_return connection;
}

PoolFigures AsyncPool::figures() const {
  PoolFigures figures;
  std::lock_guard lock(mutex_);
  figures.idle = static_cast<int64_t>(idle_.size());
  figures.inUse = static_cast<int64_t>(connections_.size() - idle_.size());
  figures.waiting = static_cast<int64_t>(waiting_.size());
  figures.writesWaiting = std::count_if(waiting_.begin(), waiting_.end(), [](const Waiter& waiter) {
    return waiter.use == Use::kWrite;
  });
  figures.waits = waits_;
  for (const auto& connection : connections_) {
    const int64_t opens = connection->opens();
    if (opens > 1) figures.reopens += static_cast<uint64_t>(opens - 1);
  }
  figures.waitNanoseconds = waitNanoseconds_.snapshot();
  return figures;
}

void AsyncPool::giveUp(const std::shared_ptr<bool>& granted) {
  std::unique_lock lock(mutex_);
  for (auto waiter = waiting_.begin(); waiter != waiting_.end(); ++waiter) {
    if (waiter->granted != granted) continue;
    Waiter next = std::move(*waiter);
    waiting_.erase(waiter);
    lock.unlock();
    boost::asio::post(next.caller, std::move(next.resume));
    return;
  }
}

boost::asio::awaitable<void> AsyncPool::waitForTurn(Use use, std::shared_ptr<bool> granted,
                                                    boost::asio::steady_timer& expiry) {
  // The timer runs on the caller's executor and is cancelled there once the wait is over;
  // if it fires first, the waiter leaves the queue unless a connection was counted for it.
  expiry.async_wait([this, granted](boost::system::error_code error) {
    if (!error) giveUp(granted);
  });
  // Not a coroutine: the initiation is made here, outside the caller's co_await expression
  // (GCC 12 destroys a lambda's captures twice when it is a temporary of one).
  auto initiation = [this, use, granted = std::move(granted)](auto handler) {
    boost::asio::any_io_executor caller =
        boost::asio::prefer(boost::asio::get_associated_executor(handler),
                            boost::asio::execution::outstanding_work.tracked);
    std::unique_lock lock(mutex_);
    if (mayTake(use) || stopping_) {  // one came back since the first look, or the end
      if (!stopping_) {
        count(use);
        ++reserved_;
        *granted = true;
      }
      lock.unlock();
      boost::asio::post(caller, std::move(handler));
      return;
    }
    waiting_.push_back(Waiter{use, std::move(handler), std::move(caller), granted});
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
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
    *waiter->granted = true;
    Waiter next = std::move(*waiter);
    waiting_.erase(waiter);
    lock.unlock();
    boost::asio::post(next.caller, std::move(next.resume));
    return;
  }
}

bool AsyncPool::beginOperation(AsyncConnection* connection,
                               const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  running_.emplace(connection, executor);
  return true;
}

void AsyncPool::endOperation(AsyncConnection* connection) {
  std::lock_guard lock(mutex_);
  running_.erase(connection);
  if (running_.empty()) operationsEnded_.notify_all();
}

void AsyncPool::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Waiter& waiter : waiting_) boost::asio::post(waiter.caller, std::move(waiter.resume));
  waiting_.clear();
  const auto ended = [this] { return running_.empty(); };
  if (operationsEnded_.wait_for(lock, grace, ended)) return;
  // A statement that waits for a lock would hold the stop for ever. The server cancels it, so
  // that it never completes after its caller was told it failed; the operation then fails
  // with the server's error.
  for (const auto& [connection, executor] : running_) connection->cancelOnServer();
  if (operationsEnded_.wait_for(lock, std::chrono::seconds(1), ended)) return;
  // A server that does not answer even that: the operations stop waiting for it.
  for (const auto& [connection, executor] : running_) {
    boost::asio::post(executor, [connection] { connection->cancel(); });
  }
  operationsEnded_.wait(lock, ended);
}

void AsyncPool::closeIdle() {
  std::lock_guard lock(mutex_);
  for (AsyncConnection* connection : idle_) connection->close();
}

}  // namespace qm::storage::postgres
