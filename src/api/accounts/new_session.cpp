#include "api/accounts/new_session.h"

#include "credentials/digest.h"
#include "credentials/random.h"
#include "server/reply.h"
#include "storage/database.h"
#include "storage/writer.h"

namespace qm::api {

boost::asio::awaitable<bool> openSession(const http::Request& request, int64_t userId,
                                         std::string_view route, std::string_view codePrefix,
                                         std::string* token, http::Reply* reply) {
  const std::string prefix(codePrefix);
  if (Status s = credentials::genSalt(512, token); !s.ok()) {
    *reply = reply::internalError(std::string(route) + " token genSalt()", prefix + "-SESSIONSALT",
                                  s.message());
    co_return false;
  }
  // Only the digest is stored: a copy of the database opens no session.
  const std::string digest = credentials::tokenDigest(*token);
  Status inserted = co_await storage::onWriter([&] {
    return storage::conn().exec("INSERT INTO sessions (session, id, device) VALUES (?, ?, ?)",
                                {digest, userId, request.header("User-Agent")});
  });
  if (!inserted.ok()) {
    *reply = reply::internalError(std::string(route) + " session Exec()", prefix + "-SESSIONINSERT",
                                  inserted.message());
    co_return false;
  }
  co_return true;
}

}  // namespace qm::api
