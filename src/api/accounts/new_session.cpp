/*
 * Draws a random token, then stores a session for the user under it, stopping at the first step
 * that fails. The caller supplies the error texts and must go by the returned bool, since the
 * token is already filled when the insert fails.
 */
#include "api/accounts/new_session.h"

#include "api/reply.h"
#include "credentials/random.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<bool> openSession(const http::Request& request, int64_t userId,
                                         const SessionSteps& steps, std::string* token,
                                         http::Reply* reply) {
  if (Status s = credentials::genSalt(512, token); !s.ok()) {
    *reply = reply::internalError(steps.tokenContext, steps.tokenCode, s.message());
    co_return false;
  }
  Status inserted =
      co_await storage::store().openSession(userId, *token, request.header("User-Agent"));
  if (!inserted.ok()) {
    *reply = reply::internalError(steps.insertContext, steps.insertCode, inserted.message());
    co_return false;
  }
  co_return true;
}

}  // namespace qm::api
