// POST /api/v2/addlegacypassword records the legacy password older clients log in with;
// POST /api/changepassword gives the account a new password. The session token is the only
// proof either route asks for; neither ends a session.
#include <string>

#include "api/accounts/accounts.h"
#include "api/accounts/client_version.h"
#include "api/accounts/legacy_password.h"
#include "api/reply.h"
#include "credentials/hash_pool.h"
#include "credentials/password.h"
#include "credentials/random.h"
#include "storage/store.h"

namespace qm::api {

// The version is settled before the remaining fields are read, and the fields before the token is
// looked up, so a malformed request is answered without authenticating it.
boost::asio::awaitable<http::Reply> addLegacyPassword(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;

  ClientVersion version;
  if (Status s = checkClientVersion(request, &version); !s.ok()) {
    co_return reply::internalError("/api/login versionCheck",
                                   "UNKNOWN-API-ADDLEGACYPASSWORD-VERSIONCHECK", s.message());
  }
  // A failed version check is an internal error above; a check that succeeds but finds another
  // version ends here with 400.
  if (!version.enableAPIVersion2) {
    co_return reply::error(400, "This API can only be accessed by Quillmere 2.0 and above");
  }

  std::string secretKey, legacyPassword;
  if (!readString(fields, "secretKey", &secretKey, &reply)) co_return reply;
  if (!readString(fields, "legacyPassword", &legacyPassword, &reply)) co_return reply;
  Caller caller;
  if (!co_await authenticate(secretKey, &caller, &reply)) co_return reply;

  // login later hands this text to verifyHash for clients on the legacy check, so it has to be in
  // a format that function accepts; otherwise their login ends in 422. The owned copy lives until
  // the write has finished.
  const std::string stored(legacyPasswordToStore(legacyPassword));
  if (Status s = co_await storage::store().setLegacyPassword(caller.userId, stored); !s.ok()) {
    co_return reply::internalError("/api/login/addlegacypassword Exec()",
                                   "UNKNOWN-API-LOGIN-ADDLEGACYPASSWORD", s.message());
  }
  co_return reply::success();
}

// Authenticates before salting and hashing, so a refused token never costs a turn on the hash
// pool.
boost::asio::awaitable<http::Reply> changePassword(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string secretKey, newPassword;
  if (!readString(fields, "secretKey", &secretKey, &reply)) co_return reply;
  if (!readString(fields, "newPassword", &newPassword, &reply)) co_return reply;
  Caller caller;
  if (!co_await authenticate(secretKey, &caller, &reply)) co_return reply;

  std::string salt, hashedPassword;
  // A fresh salt for each change makes the stored hash differ even when the same password is set
  // again.
  if (Status s = credentials::genSalt(16, &salt); !s.ok()) {
    co_return reply::internalError("/api/changepassword genSalt()",
                                   "UNKNOWN-API-CHANGEPASSWORD-SALT", s.message());
  }
  // salt, newPassword and hashedPassword are captured by reference and stay alive in the suspended
  // coroutine's frame. hashedPassword may be used only after the status test below.
  Status hashed = co_await credentials::onHashPool(
      [&] { return credentials::hash(newPassword, salt, &hashedPassword); });
  if (!hashed.ok()) {
    co_return reply::internalError("/api/changepassword hash()", "UNKNOWN-API-CHANGEPASSWORD-HASH",
                                   hashed.message());
  }

  // The account comes from the authenticated token, not from a field of the body, so a caller can
  // change only the password of the account that token belongs to.
  if (Status s = co_await storage::store().setPassword(caller.userId, hashedPassword); !s.ok()) {
    co_return reply::internalError("/api/changepassword Exec()",
                                   "UNKNOWN-API-CHANGEPASSWORD-DBUPDATE", s.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
