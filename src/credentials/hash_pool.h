// The bounded pool that runs password hashing: one thread per CPU the process may run on,
// so at most that many 32 MiB scrypt tables exist at once. Excess requests queue. A handler
// awaits the result without holding its I/O thread.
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

namespace qm::credentials {

boost::asio::thread_pool& hashPool();

namespace detail {
template <typename Result>
struct PoolSignature {
  using type = void(std::exception_ptr, Result);
};
template <>
struct PoolSignature<void> {
  using type = void(std::exception_ptr);
};

// Runs `work` on the pool and hands (failure, result) to `handler` on its own executor.
template <typename Result, typename Work, typename Handler>
void runOnPool(Work work, Handler handler) {
  auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  boost::asio::post(hashPool(), [work = std::move(work), handler = std::move(handler),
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

// Runs `work` (a callable) on the hashing pool and resumes the caller on its own executor
// with the result; an exception thrown by `work` is rethrown in the caller. The result is
// posted straight to the caller's executor, so it never queues behind other hashes.
template <typename Work>
auto onHashPool(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  using Signature = typename detail::PoolSignature<Result>::type;
  auto initiate = [](auto handler, Work work) {
    detail::runOnPool<Result>(std::move(work), std::move(handler));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace qm::credentials
