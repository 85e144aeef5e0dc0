// The bounded pool that runs password hashing: one thread per CPU the process may run on,
// so at most that many 32 MiB scrypt tables exist at once. Excess requests queue. A handler
// awaits the result without holding its I/O thread. A queued hash whose caller is cancelled
// (its client hung up) is dropped, not run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "ground/offload.h"
#include "ground/status.h"

namespace qm::credentials {

OffloadPool& hashPool();

// Runs `work` on the hashing pool and resumes the caller on its own executor with the result.
// A caller whose client hung up resumes with operation_aborted (nobody waits for a reply).
// Work that the stop dropped before it began sets *dropped (when asked) and, when it returns
// a Status, fails with "the server is stopping", so that its request is answered like any
// failed hash; other work rethrows the stop's shut_down.
template <typename Work>
auto onHashPool(Work work, bool* dropped = nullptr)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  std::exception_ptr stopped;
  try {
    co_return co_await hashPool().run(std::move(work));
  } catch (const boost::system::system_error& failure) {
    if (failure.code() != boost::asio::error::shut_down) throw;
    stopped = std::current_exception();
  }
  if (dropped != nullptr) *dropped = true;
  if constexpr (std::is_same_v<Result, Status>) {
    co_return Status::Error("the server is stopping");
  } else {
    std::rethrow_exception(stopped);
  }
}

}  // namespace qm::credentials
