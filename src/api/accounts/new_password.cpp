#include "api/accounts/new_password.h"

#include "api/reply.h"
#include "credentials/hash_pool.h"
#include "credentials/password.h"
#include "credentials/random.h"

namespace qm::api {

boost::asio::awaitable<bool> hashNewPassword(std::string_view password,
                                             const PasswordHashSteps& steps, std::string* hashed,
                                             http::Reply* reply) {
  std::string salt;
  if (Status s = credentials::genSalt(16, &salt); !s.ok()) {
    *reply = reply::internalError(steps.saltContext, steps.saltCode, s.message());
    co_return false;
  }
  Status status =
      co_await credentials::onHashPool([&] { return credentials::hash(password, salt, hashed); });
  if (!status.ok()) {
    *reply = reply::internalError(steps.hashContext, steps.hashCode, status.message());
    co_return false;
  }
  co_return true;
}

}  // namespace qm::api
