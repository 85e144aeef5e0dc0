// Running blocking work on a pool of its own and awaiting it from a coroutine on an I/O
// thread, which stays free meanwhile. The result is posted straight to the awaiting
// coroutine's executor (never through the pool's queue, where it would wait behind other
// work); an exception thrown by the work is rethrown in the coroutine.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

template <typename Result, typename Work, typename Handler>
void runOnPool(boost::asio::thread_pool& pool, Work work, Handler handler) {
  auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  boost::asio::post(pool, [work = std::move(work), handler = std::move(handler),
                           caller = std::move(caller)]() mutable {
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
      } else {
        result.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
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
  });
}
}  // namespace detail

// Runs `work` (a callable) on `pool` and resumes the caller on its own executor.
template <typename Work>
auto runOn(boost::asio::thread_pool& pool, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  using Signature = typename detail::OffloadSignature<Result>::type;
  auto initiate = [&pool](auto handler, Work work) {
    detail::runOnPool<Result>(pool, std::move(work), std::move(handler));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace qm
