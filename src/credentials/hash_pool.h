// The bounded pool that runs password hashing: one thread per CPU the process may run on,
// so at most that many 32 MiB scrypt tables exist at once. Excess requests queue. A handler
// awaits the result without holding its I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qm::credentials {

boost::asio::thread_pool& hashPool();

// Runs `work` (a callable returning T) on the hashing pool and resumes the caller on its
// own executor with the result.
template <typename Work>
auto onHashPool(Work work) -> boost::asio::awaitable<decltype(work())> {
  using Result = decltype(work());
  co_return co_await boost::asio::co_spawn(
      hashPool(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace qm::credentials
