// POST /api/signup: creates an account and its first session, and answers the token.
#include <memory>
#include <string>
#include <string_view>

#include "api/accounts/accounts.h"
#include "api/accounts/client_version.h"
#include "api/accounts/legacy_password.h"
#include "api/accounts/new_password.h"
#include "api/accounts/new_session.h"
#include "api/json_writer.h"
#include "api/reply.h"
#include "credentials/hash_pool.h"
#include "credentials/password.h"
#include "credentials/random.h"
#include "ground/log.h"
#include "storage/store.h"

namespace qm::api {

namespace {

// Bytes and characters are the same count here, because only ASCII names pass the check below.
constexpr size_t kMaxUsernameBytes = 20;

// 1 to 20 bytes, ASCII letters and digits only (the whole name, so no trailing line break).
bool isValidUsername(std::string_view username) {
  // A name of 20 bytes goes on to the character check; one of 21 is refused, as is an empty one.
  if (username.empty() || username.size() > kMaxUsernameBytes) return false;
  for (char c : username) {
    // Explicit ranges do not depend on the locale or on whether char is signed. A UTF-8 "é" is two
    // bytes of 0x80 or above, and both fall outside all three ranges.
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

// Whether an account's name equals `username` when lowered, in a read of its own.
boost::asio::awaitable<Status> checkUsernameTaken(std::string_view username, int64_t* id,
                                                  bool* taken) {
  // A new reader for each call matters to signup, which calls this before and after its insert:
  // the second call has to see the row written in between.
  std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
  co_return co_await reader->checkUsernameTaken(username, id, taken);
}

// Reached when the insert succeeded and the lookup ran without error yet matched no account. There
// is no failed status to pass on, so the log lines are written here, and the same code goes to the
// log and to the client.
http::Reply accountNotFoundAfterInsert() {
  constexpr std::string_view kCode = "UNKNOWN-API-SIGNUP-POSTTAKEN";
  log::write(
      "[CRITICAL] Something is very wrong! A user was created but could not be found in the "
      "database at",
      log::unixSeconds());
  std::string notice = "[INFO] This should not be possible. Please report this bug at ";
  notice.append(reply::bugReportAddress());
  notice.append(" with the error code: ");
  notice.append(kCode);
  log::write(notice);
  return reply::error(500, reply::internalErrorMessage(kCode));
}

}  // namespace

boost::asio::awaitable<http::Reply> signup(Call& call) {
  http::Reply reply;
  const http::Request& request = call.request;
  const json::Fields& fields = call.fields;
  std::string username, password;
  if (!readString(fields, "username", &username, &reply)) co_return reply;
  if (!readString(fields, "password", &password, &reply)) co_return reply;

  ClientVersion version;
  if (Status s = checkClientVersion(request, &version); !s.ok()) {
    co_return reply::internalError("/api/signup versionCheck", "UNKNOWN-API-SIGNUP-VERSIONCHECK",
                                   s.message());
  }

  if (password.empty() || !isValidUsername(username)) {
    co_return reply::error(422, "Invalid username or password");
  }

  int64_t existingId = 0;
  bool taken = false;
  if (Status s = co_await checkUsernameTaken(username, &existingId, &taken); !s.ok()) {
    co_return reply::internalError("/api/signup checkUsernameTaken()",
                                   "UNKNOWN-API-SIGNUP-USERTAKEN", s.message());
  }
  if (taken) co_return reply::error(409, "Username is taken");

  std::string hashedPasswd;
  static constexpr PasswordHashSteps kHashSteps = {"/api/signup genSalt()",
                                                   "UNKNOWN-API-SIGNUP-SALT", "/api/signup hash()",
                                                   "UNKNOWN-API-SIGNUP-HASH"};
  if (!co_await hashNewPassword(password, kHashSteps, &hashedPasswd, &reply)) co_return reply;

  // Only clients of version 2.0 send a legacy password.
  std::string legacyValue(kNoLegacyPassword);
  if (version.enableAPIVersion2) {
    if (!readString(fields, "legacyPassword", &legacyValue, &reply)) co_return reply;
    legacyValue = std::string(legacyPasswordToStore(legacyValue));
  }

  const std::string created = std::to_string(log::unixSeconds());
  // A sign-up of the same name that passed the check at the same moment is refused here.
  const storage::AccountCreation inserted =
      co_await storage::store().createAccount({username, hashedPasswd, legacyValue, created});
  if (inserted.nameTaken) co_return reply::error(409, "Username is taken");
  if (!inserted.status.ok()) {
    co_return reply::internalError("/api/signup Exec()", "UNKNOWN-API-SIGNUP-DBINSERT",
                                   inserted.status.message());
  }
  log::write("[INFO] Added new user at", log::unixSeconds());

  // The unique index lets only one account match the name, so this finds the one just made.
  int64_t userid = 0;
  if (Status s = co_await checkUsernameTaken(username, &userid, &taken); !s.ok()) {
    co_return reply::internalError("/api/signup checkUsernameTaken()",
                                   "UNKNOWN-API-SIGNUP-USERTAKEN", s.message());
  }
  if (!taken) co_return accountNotFoundAfterInsert();

  std::string token;
  const SessionSteps steps = {"/api/signup token genSalt()", "UNKNOWN-API-SIGNUP-SESSIONSALT",
                              "/api/signup session Exec()", "UNKNOWN-API-SIGNUP-SESSIONINSERT"};
  if (!co_await openSession(request, userid, steps, &token, &reply)) co_return reply;

  co_return reply::json(200, json::Object().add("key", token).toJson());
}

}  // namespace qm::api
