// Running blocking work on a pool of threads of its own and awaiting it from a coroutine on an
// I/O thread, which stays free meanwhile. The result is posted straight to the awaiting
// coroutine's executor (never through the pool's queue, where it would wait behind other
// work); an exception thrown by the work is rethrown in the coroutine.
//
// Work that has not begun is dropped when the caller's cancellation slot is signalled (its
// client went away), and its caller resumed with a system_error of operation_aborted; a
// caller whose coroutine is cancelled already never queues at all. Work that has not begun
// when the pool stops is dropped too, its caller resumed with a system_error of shut_down:
// that caller is still there and answers its request.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ground/histogram.h"
#include "ground/thread_priority.h"

namespace qm {

namespace detail {
template <typename Result>
struct OffloadSignature {
  using type = void(std::exception_ptr, Result);
};
template <>
struct OffloadSignature<void> {
  using type = void(std::exception_ptr);
};

inline std::exception_ptr abortedFailure() {
  return std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted));
}

inline std::exception_ptr stoppedFailure() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::shut_down));
}

// Installed in a caller's cancellation slot: marks its job as not worth starting. Runs on the
// caller's thread; the pool thread only reads the flag.
struct AbandonJob {
  std::shared_ptr<std::atomic<bool>> abandoned;
  void operator()(boost::asio::cancellation_type type) const {
    if (type != boost::asio::cancellation_type::none) abandoned->store(true);
  }
};
}  // namespace detail

// What a pool has done and holds, for the metrics.
struct OffloadFigures {
  int64_t queued = 0;    // work waiting for a thread
  int64_t running = 0;   // work on a thread now
  uint64_t ran = 0;      // work run, ever
  uint64_t dropped = 0;  // work dropped before it began (its caller left, the pool stopped)
  Histogram::Snapshot waitNanoseconds;  // from the hand-over to the start on a thread
};

class OffloadPool {
 public:
  explicit OffloadPool(unsigned threads) : threads_(threads) {}
  // With `lowerPriority` steps of nice on every thread of the pool (see thread_priority.h),
  // so that when every CPU is busy the process's other threads run first. Returns once every
  // thread has been lowered.
  OffloadPool(unsigned threads, int lowerPriority) : threads_(threads) {
    // Each job holds its thread until every thread holds one: so each thread runs exactly one.
    // The jobs share the latch, since they may still be leaving its wait when this returns.
    auto lowered = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads) + 1);
    for (unsigned i = 0; i < threads; ++i) {
      boost::asio::post(threads_, [lowered, lowerPriority] {
        lowerThisThreadPriority(lowerPriority);
        lowered->arrive_and_wait();
      });
    }
    lowered->arrive_and_wait();
  }
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;
  ~OffloadPool() { stop(); }

  // Runs `work` (a callable) on the pool and resumes the caller on its own executor.
  template <typename Work>
  auto run(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>>;

  OffloadFigures figures() const {
    OffloadFigures figures;
    figures.queued = queued_.load(std::memory_order_relaxed);
    figures.running = running_.load(std::memory_order_relaxed);
    figures.ran = ran_.load(std::memory_order_relaxed);
    figures.dropped = dropped_.load(std::memory_order_relaxed);
    figures.waitNanoseconds = wait_.snapshot();
    return figures;
  }

  // True once stop() has begun: from then on no job that has not begun runs.
  bool stopping() const { return stopping_.load(); }

  // Drops the work that has not begun (its callers resume with shut_down, as does every
  // later caller), lets the work in progress finish and joins the threads. Once it has
  // returned, the pool touches no caller's executor any more.
  void stop() {
    if (stopping_.exchange(true)) return;
    // Jobs queued before the flag was set still pass through the queue, dropped as they come.
    for (int left = unfinished_.load(); left != 0; left = unfinished_.load()) {
      unfinished_.wait(left);
    }
    threads_.stop();
    threads_.join();
  }

 private:
  template <typename Result, typename Work, typename Handler>
  void submit(Work work, Handler handler);

  void finishOne() {
    if (unfinished_.fetch_sub(1) == 1) unfinished_.notify_all();
  }

  boost::asio::thread_pool threads_;
  std::atomic<bool> stopping_{false};
  // Jobs whose caller the pool may still signal. Counted before `stopping_` is read, so that
  // stop() either sees a job here or the job sees the flag.
  std::atomic<int> unfinished_{0};
  // For figures(): each job passes here a few times, beside the queue's own lock.
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> running_{0};
  std::atomic<uint64_t> ran_{0};
  std::atomic<uint64_t> dropped_{0};
  Histogram wait_{durationBounds()};
};

template <typename Result, typename Work, typename Handler>
void OffloadPool::submit(Work work, Handler handler) {
  auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  std::shared_ptr<std::atomic<bool>> abandoned;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    abandoned = std::make_shared<std::atomic<bool>>(false);
    slot.template emplace<detail::AbandonJob>(detail::AbandonJob{abandoned});
  }
  // Runs on a pool thread, or on the caller's when the pool has stopped: runs the work unless
  // it is dropped, and signals the caller.
  const auto handedOver = std::chrono::steady_clock::now();
  queued_.fetch_add(1, std::memory_order_relaxed);
  auto job = [this, work = std::move(work), handler = std::move(handler),
              caller = std::move(caller), abandoned = std::move(abandoned), handedOver]() mutable {
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (abandoned && abandoned->load()) {
      failure = detail::abortedFailure();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else if (stopping_.load()) {
      failure = detail::stoppedFailure();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      wait_.observe(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - handedOver)
                                              .count()));
      running_.fetch_add(1, std::memory_order_relaxed);
      struct Ran {
        OffloadPool* pool;
        ~Ran() {
          pool->running_.fetch_sub(1, std::memory_order_relaxed);
          pool->ran_.fetch_add(1, std::memory_order_relaxed);
        }
      } ran{this};
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // The guard stays here until post() has returned: were it handed on with the result, the
    // caller could run the result and let its context run out of work (and be destroyed)
    // while post() is still signalling that context on this thread.
    boost::asio::post(caller.get_executor(), [handler = std::move(handler), failure,
                                              result = std::move(result)]() mutable {
      if constexpr (std::is_void_v<Result>) {
        std::move(handler)(failure);
      } else {
        std::move(handler)(failure, result ? std::move(*result) : Result{});
      }
    });
    caller.reset();
    finishOne();
  };
  unfinished_.fetch_add(1);
  if (stopping_.load()) {
    job();  // drops the work and posts the failure: the caller never resumes inline
  } else {
    boost::asio::post(threads_, std::move(job));
  }
}

template <typename Work>
auto OffloadPool::run(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  using Signature = typename detail::OffloadSignature<Result>::type;
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    std::rethrow_exception(detail::abortedFailure());
  }
  auto initiate = [this](auto handler, Work work) {
    submit<Result>(std::move(work), std::move(handler));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace qm
