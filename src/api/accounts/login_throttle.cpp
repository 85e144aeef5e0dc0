#include "api/accounts/login_throttle.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "api/client_address.h"
#include "api/reply.h"
#include "api/settings.h"
#include "credentials/digest.h"
#include "storage/store.h"

namespace qm::api {
namespace {

int64_t unixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Between two looks at checks under way: short at first, longer while they last (a hash
// takes a fraction of a second, a queue of them longer).
std::chrono::milliseconds busyPause(int attempt) {
  return std::chrono::milliseconds(std::min(10 << std::min(attempt, 5), 250));
}

}  // namespace

LoginKeys loginKeys(const http::Request& request, std::string_view username) {
  // The same SHA-256 hex digest that stands for a token: the table holds no names.
  return {credentials::tokenDigest(storage::lowerForUniqueness(username)),
          clientAddress(request, settings().trustedProxies)};
}

boost::asio::awaitable<bool> admitLogin(LoginKeys& keys, http::Reply* reply) {
  storage::LoginAdmission admission;
  int64_t nowMs = 0;
  for (int look = 0;; ++look) {
    nowMs = unixMilliseconds();
    const storage::LoginAttempt attempt{
        keys.name,         keys.address,        nowMs, settings().loginWindowMs,
        kPairFailureLimit, kAddressFailureLimit};
    admission = co_await storage::store().admitLogin(attempt);
    if (!admission.status.ok() || !admission.busy) break;
    // The checks under way end within kLoginCheckMs, after which they count as failed.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, busyPause(look));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  if (!admission.status.ok()) {
    *reply = reply::internalError("/api/login throttle", "UNKNOWN-API-LOGIN-THROTTLE",
                                  admission.status.message());
    co_return false;
  }
  if (admission.admitted) {
    keys.attemptId = admission.attemptId;
    co_return true;
  }
  // Whole seconds and minutes, rounded up: a client that waits that long is let through.
  const int64_t waitMs = std::max<int64_t>(admission.retryAtMs - nowMs, 1);
  const int64_t seconds = (waitMs + 999) / 1000;
  const int64_t minutes = (seconds + 59) / 60;
  *reply = reply::error(
      429, "Too many failed logins. Try again in " + std::to_string(minutes) + " minutes.");
  reply->headers.emplace_back("Retry-After", std::to_string(seconds));
  co_return false;
}

boost::asio::awaitable<void> settleLogin(const LoginKeys& keys, bool succeeded) {
  // Two statements, not one conditional expression: GCC 12 mistranslates co_await inside ?:.
  Status settled;
  if (succeeded) {
    settled = co_await storage::store().clearLoginFailures(keys.name, keys.address);
  } else {
    settled = co_await storage::store().recordLoginFailure(keys.attemptId);
  }
  if (!settled.ok()) reply::logUnknown("/api/login throttle settle", settled.message());
}

}  // namespace qm::api

namespace qm::api {

boost::asio::awaitable<void> forgetLoginAttempt(const LoginKeys& keys) {
  if (Status forgotten = co_await storage::store().forgetLoginAttempt(keys.attemptId);
      !forgotten.ok()) {
    reply::logUnknown("/api/login throttle settle", forgotten.message());
  }
}

}  // namespace qm::api
