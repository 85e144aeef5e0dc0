// The hashing pool must be done with the caller's context when the caller's run() returns:
// a context is commonly destroyed right then, and a pool thread still inside post() to it
// would signal freed memory. The executor below makes every post from another thread slow,
// so a pool thread that gives up its hold on the context before post() has returned is
// caught in the act.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include "credentials/hash_pool.h"

namespace qm::credentials {
namespace {

// Wraps an executor; execute() from any thread but `owner` lingers after queueing, as a
// post() does while it signals the context's thread.
template <typename Inner>
struct SlowPostExecutor {
  Inner inner;
  std::atomic<int>* posting;
  std::thread::id owner;

  template <typename Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner, property);
  }
  template <typename Property>
  auto require(const Property& property) const -> SlowPostExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner, property), posting, owner};
  }
  template <typename Property>
  auto prefer(const Property& property) const -> SlowPostExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner, property), posting, owner};
  }
  template <typename Function>
  void execute(Function&& function) const {
    ++*posting;
    inner.execute(std::forward<Function>(function));
    if (std::this_thread::get_id() != owner) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    --*posting;
  }
  friend bool operator==(const SlowPostExecutor& a, const SlowPostExecutor& b) noexcept {
    return a.inner == b.inner && a.posting == b.posting;
  }
  friend bool operator!=(const SlowPostExecutor& a, const SlowPostExecutor& b) noexcept {
    return !(a == b);
  }
};

TEST(HashPoolLifetime, CallerContextIsReleasedOnlyAfterThePostReturns) {
  std::atomic<int> posting{0};  // outlives every round, so a late post cannot touch freed memory
  for (int round = 0; round < 3; ++round) {
    int result = 0;
    {
      boost::asio::io_context io;
      SlowPostExecutor<boost::asio::io_context::executor_type> executor{io.get_executor(), &posting,
                                                                        std::this_thread::get_id()};
      boost::asio::co_spawn(
          executor,
          [&]() -> boost::asio::awaitable<void> {
            result = co_await onHashPool([] { return 42; });
          },
          boost::asio::detached);
      io.run();
      // Here `io` would be destroyed; nothing may still be posting to it.
      EXPECT_EQ(posting.load(), 0) << "round " << round;
    }
    EXPECT_EQ(result, 42);
    while (posting.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace qm::credentials
