#include "server/metrics/readiness.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "storage/store.h"

namespace qm::metrics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFresh = std::chrono::seconds(1);
constexpr auto kBound = std::chrono::seconds(1);

// When the database last answered, in steady-clock ticks (0: never).
std::atomic<Clock::rep> lastAnswer{0};

bool answeredLately() {
  const Clock::rep last = lastAnswer.load(std::memory_order_relaxed);
  return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) < kFresh;
}

// One query, shared by the check that asked it and the timer that bounds the wait.
struct Probe {
  explicit Probe(const boost::asio::any_io_executor& executor) : bound(executor) {}
  boost::asio::steady_timer bound;
  bool done = false;
  Status answer;
};

boost::asio::awaitable<void> ask(std::shared_ptr<Probe> probe) {
  Status answer = co_await storage::store().ping();
  if (answer.ok()) {
    lastAnswer.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  probe->answer = std::move(answer);
  probe->done = true;
  probe->bound.cancel();
}

}  // namespace

boost::asio::awaitable<Readiness> checkReadiness(bool stopping) {
  if (stopping) co_return Readiness{false, "the server is stopping"};
  if (answeredLately()) co_return Readiness{true, {}};
  // The query runs on this thread's executor, as the check does: the two meet only here.
  auto probe = std::make_shared<Probe>(co_await boost::asio::this_coro::executor);
  probe->bound.expires_after(kBound);
  boost::asio::co_spawn(probe->bound.get_executor(), ask(probe), boost::asio::detached);
  // An engine that answers inline (SQLite) may be done already.
  if (!probe->done) {
    boost::system::error_code ignored;
    co_await probe->bound.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  if (!probe->done) co_return Readiness{false, "the database did not answer within 1 s"};
  if (!probe->answer.ok()) {
    std::string reason = "the database failed: " + probe->answer.message();
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    co_return Readiness{false, std::move(reason)};
  }
  co_return Readiness{true, {}};
}

}  // namespace qm::metrics
