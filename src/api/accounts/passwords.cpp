// POST /api/v2/addlegacypassword records the legacy password older clients log in with;
// POST /api/changepassword gives the account a new password. The session token is the only
// proof either route asks for; neither ends a session.
#include <string>

#include "api/accounts/accounts.h"
#include "api/accounts/client_version.h"
#include "api/accounts/legacy_password.h"
#include "api/accounts/new_password.h"
#include "api/reply.h"
#include "credentials/hash_pool.h"
#include "credentials/password.h"
#include "credentials/random.h"
#include "storage/store.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> addLegacyPassword(Call& call) {
  http::Reply reply;
  ClientVersion version;
  if (Status s = checkClientVersion(call.request, &version); !s.ok()) {
    co_return reply::internalError("/api/login versionCheck",
                                   "UNKNOWN-API-ADDLEGACYPASSWORD-VERSIONCHECK", s.message());
  }
  if (!version.enableAPIVersion2) {
    co_return reply::error(400, "This API can only be accessed by Quillmere 2.0 and above");
  }

  const json::Fields& fields = call.fields;
  std::string legacyPassword;
  if (!readStringView(fields, "secretKey", &call.token, &reply)) co_return reply;
  if (!readString(fields, "legacyPassword", &legacyPassword, &reply)) co_return reply;
  if (!co_await authenticate(call, &reply)) co_return reply;

  const std::string stored(legacyPasswordToStore(legacyPassword));
  if (Status s = co_await storage::store().setLegacyPassword(call.caller.userId, stored); !s.ok()) {
    co_return reply::internalError("/api/login/addlegacypassword Exec()",
                                   "UNKNOWN-API-LOGIN-ADDLEGACYPASSWORD", s.message());
  }
  co_return reply::success();
}

boost::asio::awaitable<http::Reply> changePassword(Call& call) {
  http::Reply reply;
  std::string newPassword;
  if (!readString(call.fields, "newPassword", &newPassword, &reply)) co_return reply;
  if (!co_await authenticate(call, &reply)) co_return reply;

  std::string hashedPassword;
  static constexpr PasswordHashSteps kHashSteps = {
      "/api/changepassword genSalt()", "UNKNOWN-API-CHANGEPASSWORD-SALT",
      "/api/changepassword hash()", "UNKNOWN-API-CHANGEPASSWORD-HASH"};
  if (!co_await hashNewPassword(newPassword, kHashSteps, &hashedPassword, &reply)) co_return reply;

  if (Status s = co_await storage::store().setPassword(call.caller.userId, hashedPassword);
      !s.ok()) {
    co_return reply::internalError("/api/changepassword Exec()",
                                   "UNKNOWN-API-CHANGEPASSWORD-DBUPDATE", s.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
