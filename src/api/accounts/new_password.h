// The hash text of a password an account is given (at sign-up, a change at login, the password
// change): a fresh 16-character salt and the hash, computed on the hashing pool so that no
// serving thread waits for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "api/http_types.h"

namespace qm::api {

// The log contexts and error codes of the two steps that can fail, as the route names them.
struct PasswordHashSteps {
  std::string_view saltContext;
  std::string_view saltCode;
  std::string_view hashContext;
  std::string_view hashCode;
};

// The hash text of `password` in `hashed`; false with the internal-error reply of the step
// that failed. Runs on the caller's serving thread and resumes there; `password` must live
// until it returns.
boost::asio::awaitable<bool> hashNewPassword(std::string_view password,
                                             const PasswordHashSteps& steps, std::string* hashed,
                                             http::Reply* reply);

}  // namespace qm::api
