// Runs a coroutine to its end on a context of the test's own, as a handler's caller would.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qm::test {

template <typename T>
T runToEnd(boost::asio::awaitable<T> work) {
  boost::asio::io_context context(1);
  std::optional<T> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
    thrown = error;
    if (!error) result.emplace(std::move(value));
  });
  context.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!result) throw std::logic_error("the coroutine did not finish");
  return std::move(*result);
}

}  // namespace qm::test
