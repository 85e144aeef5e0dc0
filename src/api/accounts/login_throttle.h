// The login throttle: failed logins counted in the database, by the account name (as lowered
// for uniqueness) with the client's address, and by the address alone, so that every server
// sharing the database refuses a guesser at once.
// - 5 failures of one name from one address within the window (15 minutes unless
//   LOGIN_WINDOW_SECONDS says otherwise) refuse further logins of that pair, and 100 failures
//   from one address refuse every login from it: 429 with Retry-After and "Too many failed
//   logins. Try again in N minutes.", until enough counted failures have aged out of the
//   window. The name alone is never a key, so a guesser elsewhere never locks the owner out.
// - A refused attempt is refused before its password is hashed. An attempt let through is
//   counted as under way while its password is checked, then as failed, or its success clears
//   the pair. An attempt that finds checks under way filling a limit waits for them (several
//   logins of one account at once from one place are let through in turn, not refused).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_types.h"

namespace qm::api {

inline constexpr int64_t kPairFailureLimit = 5;
inline constexpr int64_t kAddressFailureLimit = 100;

// One login attempt.
struct LoginKeys {
  std::string name;       // digest of the name as lowered for uniqueness: no name is stored
  std::string address;    // the client's address (client_address.h)
  int64_t attemptId = 0;  // set when admitted
};
LoginKeys loginKeys(const http::Request& request, std::string_view username);

// Lets the attempt through (counting it as failed) or fills `reply` with the 429, or with the
// internal error when the count could not be read; true when the login may go on.
boost::asio::awaitable<bool> admitLogin(LoginKeys& keys, http::Reply* reply);
// The admitted attempt's outcome: a success clears its pair, anything else counts as failed.
// A failure to record it is logged; the login's reply stands.
boost::asio::awaitable<void> settleLogin(const LoginKeys& keys, bool succeeded);
// The admitted attempt was given up before its password was checked: it does not count.
boost::asio::awaitable<void> forgetLoginAttempt(const LoginKeys& keys);

}  // namespace qm::api
