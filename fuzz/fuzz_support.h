// Shared set-up of the fuzz targets: a scratch working directory with its own config.ini and
// database made from schema.sql, one account with a known session token, and a way to run a
// coroutine to its end. Everything is made once per process (the first call) and reused by
// every input; the directory is removed at exit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qm::fuzz {

// The token of the account made by prepareServer(); seed requests carry it as secretKey.
inline constexpr std::string_view kToken = "fuzzsessiontoken0123456789";

struct Prepared {
  std::string directory;  // the scratch working directory
  int64_t userId = 0;     // the account that kToken authenticates
};

// Loads the settings through the real start-up path and makes the database: once.
const Prepared& prepareServer();

// Ends the run with a message, as a finding: libFuzzer keeps the input that caused it.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) fail(what, detail);
}

// Runs `work` to its end on `context` (which is restarted first) and returns its result.
template <typename T>
T runToEnd(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
    thrown = error;
    if (!error) result.emplace(std::move(value));
  });
  context.restart();
  context.run();
  if (thrown) std::rethrow_exception(thrown);
  check(result.has_value(), "the coroutine did not finish");
  return std::move(*result);
}

}  // namespace qm::fuzz
