// POST /api/login: checks a name and password, optionally changes the password, and opens a
// new session.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/accounts/client_version.h"
#include "api/accounts/legacy_password.h"
#include "api/accounts/login_throttle.h"
#include "api/accounts/new_password.h"
#include "api/accounts/new_session.h"
#include "api/json_writer.h"
#include "api/reply.h"
#include "credentials/digest.h"
#include "credentials/hash_pool.h"
#include "credentials/password.h"
#include "credentials/random.h"
#include "storage/store.h"

namespace qm::api {
namespace {

struct Credentials {
  std::string username;
  std::string password;
  std::string passwordchange;
  bool enableAPIVersion2 = false;
  bool enableAPIVersion1 = false;
};

// The steps after the throttle let the attempt through; *matched tells whether the password
// matched, *unchecked that the stop dropped its hash before it ran.
boost::asio::awaitable<http::Reply> checkAndOpen(const http::Request& request,
                                                 const Credentials& given, bool* matched,
                                                 bool* unchecked);

}  // namespace

boost::asio::awaitable<http::Reply> login(Call& call) {
  http::Reply reply;
  const http::Request& request = call.request;
  const json::Fields& fields = call.fields;
  std::string passwordchange;
  if (!readString(fields, "passwordchange", &passwordchange, &reply)) co_return reply;

  ClientVersion version;
  if (Status s = checkClientVersion(request, &version); !s.ok()) {
    co_return reply::internalError("/api/login versionCheck", "UNKNOWN-API-LOGIN-VERSIONCHECK",
                                   s.message());
  }
  const bool enableAPIVersion2 = version.enableAPIVersion2;
  const bool enableAPIVersion1 = !version.announced && !passwordchange.empty();

  std::string username, password;
  if (!readString(fields, "username", &username, &reply)) co_return reply;
  if (!readString(fields, "password", &password, &reply)) co_return reply;
  // Before any lookup, so that names that do not exist count as well.
  LoginKeys keys = loginKeys(request, username);
  if (!co_await admitLogin(keys, &reply)) co_return reply;
  const Credentials given{std::move(username), std::move(password), std::move(passwordchange),
                          enableAPIVersion2, enableAPIVersion1};
  bool matched = false;
  bool unchecked = false;
  std::exception_ptr givenUp;
  try {
    reply = co_await checkAndOpen(request, given, &matched, &unchecked);
  } catch (const boost::system::system_error& failure) {
    // The hash was dropped unchecked: the client left.
    if (failure.code() != boost::asio::error::operation_aborted) throw;
    givenUp = std::current_exception();
  }
  if (givenUp) {
    co_await forgetLoginAttempt(keys);
    std::rethrow_exception(givenUp);
  }
  // A password that the stop left unchecked is no failed login: the attempt is forgotten, as
  // for a client that left, and the reply says why.
  if (unchecked) {
    co_await forgetLoginAttempt(keys);
    co_return reply;
  }
  co_await settleLogin(keys, matched);
  co_return reply;
}

namespace {

boost::asio::awaitable<http::Reply> checkAndOpen(const http::Request& request,
                                                 const Credentials& given, bool* matched,
                                                 bool* unchecked) {
  http::Reply reply;
  const std::string& username = given.username;
  const std::string& password = given.password;
  const std::string& passwordchange = given.passwordchange;
  const bool enableAPIVersion2 = given.enableAPIVersion2;
  const bool enableAPIVersion1 = given.enableAPIVersion1;

  // The account's lookups in one read, dropped before the password is checked.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  int64_t userid = 0;
  bool taken = false;
  if (Status s = co_await reader->checkUsernameTaken(username, &userid, &taken); !s.ok()) {
    co_return reply::internalError("/api/login checkUsernameTaken()", "UNKNOWN-API-LOGIN-USERTAKEN",
                                   s.message());
  }
  if (!taken) co_return reply::error(401, "User does not exist");

  // Clients of version 2.0, and header-less clients asking for a password change, are checked
  // against the password hash; all others against the legacy password, a hash text of the
  // legacy chain of their password. A stored nil or placeholder is an invalid format, so an
  // account without a checkable legacy password never logs in the legacy way.
  std::string storedHash;
  std::string_view verifyContext;
  const bool checksLegacy = !enableAPIVersion2 && !enableAPIVersion1;
  if (!checksLegacy) {
    storage::UserRecord user;
    if (Status s = co_await reader->getUser(userid, &user); !s.ok()) {
      co_return reply::internalError("/api/login getUser()", "UNKNOWN-API-LOGIN-GETUSER",
                                     s.message());
    }
    storedHash = std::move(user.password);
    verifyContext = "/api/login verifyHash()";
  } else {
    if (Status s = co_await reader->getLegacyPassword(userid, &storedHash); !s.ok()) {
      co_return reply::internalError("/api/login legacyPassword query",
                                     "UNKNOWN-API-LOGIN-LEGACYQUERY", s.message());
    }
    verifyContext = "/api/login verifyHash() legacy";
  }
  reader.reset();
  bool match = false;
  Status checked = co_await credentials::onHashPool(
      [&] {
        if (!checksLegacy) return credentials::verifyHash(storedHash, password, &match);
        return credentials::verifyHash(storedHash,
                                       credentials::hashSha3(kLegacyChainRounds, password), &match);
      },
      unchecked);
  if (checked.isInvalidFormat()) co_return reply::error(422, "Invalid hash format");
  if (!checked.ok()) {
    co_return reply::internalError(verifyContext, "UNKNOWN-API-LOGIN-VERIFYHASH",
                                   checked.message());
  }
  if (!match) co_return reply::error(401, "Incorrect password");
  *matched = true;

  if (!passwordchange.empty()) {
    std::string newHash;
    static constexpr PasswordHashSteps kHashSteps = {"/api/login genSalt()",
                                                     "UNKNOWN-API-LOGIN-SALT", "/api/login hash()",
                                                     "UNKNOWN-API-LOGIN-HASH"};
    if (!co_await hashNewPassword(passwordchange, kHashSteps, &newHash, &reply)) co_return reply;
    if (Status s = co_await storage::store().setPassword(userid, newHash); !s.ok()) {
      co_return reply::internalError("/api/login Exec()", "UNKNOWN-API-LOGIN-DBUPDATE",
                                     s.message());
    }
  }

  std::string token;
  const SessionSteps steps = {"/api/login token genSalt()", "UNKNOWN-API-LOGIN-SESSIONSALT",
                              "/api/login session Exec()", "UNKNOWN-API-LOGIN-SESSIONINSERT"};
  if (!co_await openSession(request, userid, steps, &token, &reply)) co_return reply;

  json::Object answer;
  answer.add("key", token);
  if (enableAPIVersion2) {
    std::string legacyPassword;
    reader = co_await storage::store().reader();  // after the writes, so it sees them
    if (Status s = co_await reader->getLegacyPassword(userid, &legacyPassword); !s.ok()) {
      co_return reply::internalError("/api/login legacyPassword query",
                                     "UNKNOWN-API-LOGIN-LEGACYQUERY", s.message());
    }
    answer.add("legacyPasswordNeeded", legacyPassword != kNoLegacyPassword);
  }
  co_return reply::json(200, answer.toJson());
}

}  // namespace

}  // namespace qm::api
