#include "api/accounts/new_session.h"

#include "api/reply.h"
#include "credentials/digest.h"
#include "credentials/random.h"
#include "storage/database.h"
#include "storage/writer.h"

namespace qm::api {

boost::asio::awaitable<bool> openSession(const http::Request& request, int64_t userId,
                                         const SessionSteps& steps, std::string* token,
                                         http::Reply* reply) {
  if (Status s = credentials::genSalt(512, token); !s.ok()) {
    *reply = reply::internalError(steps.tokenContext, steps.tokenCode, s.message());
    co_return false;
  }
  // Only the digest is stored: a copy of the database opens no session.
  const std::string digest = credentials::tokenDigest(*token);
  Status inserted = co_await storage::onWriter([&] {
    return storage::conn().exec("INSERT INTO sessions (session, id, device) VALUES (?, ?, ?)",
                                {digest, userId, request.header("User-Agent")});
  });
  if (!inserted.ok()) {
    *reply = reply::internalError(steps.insertContext, steps.insertCode, inserted.message());
    co_return false;
  }
  co_return true;
}

}  // namespace qm::api
