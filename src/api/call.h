// What a route's handler is given, and the opening steps that many routes share. A route's
// entry names the steps it opens with (its flags, see routes.h); answer() runs them in this
// order before the handler and answers their refusal itself, so that a handler starts at its
// first step of its own:
//   kReadsBody       the body as JSON into `fields`: 400 {"error":"Invalid JSON"}
//   kReadsToken      `secretKey` into `token`: 400 {"error":"Missing or invalid field: secretKey"}
//   kAuthenticates   the caller's session into `caller`, right after the token (see
//                    authenticate below), in a read view that ends with the step
//   kKeepsReadView   with kAuthenticates: that read view stays in `reader`, so that the
//                    handler reads what it needs in the same state of the database
// A route that reads a field of its own between the token and the session (so that its
// refusal comes before any 401) opens with kReadsToken and calls authenticate() itself.
// A Call lives while its handler runs, on the request's serving thread, and is used there only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/http_types.h"
#include "api/json_reader.h"

namespace qm::storage {
class Reader;
}

namespace qm::api {

// The caller identified by a session token.
struct Caller {
  int64_t sessionId = 0;
  int64_t userId = 0;
};

struct Call {
  explicit Call(const http::Request& request, std::string_view sessionCode = {});
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const http::Request& request;
  // The route's code for a failed session lookup, "UNKNOWN-API-<PREFIX>-GETSESSION".
  const std::string_view sessionCode;
  json::Fields fields;                      // kReadsBody
  std::string_view token;                   // kReadsToken: a view into `fields`
  Caller caller;                            // kAuthenticates
  std::unique_ptr<storage::Reader> reader;  // kKeepsReadView; the handler may drop it early
};

// Looks `call.token` up in `reader` and fills `call.caller`. A token that names no session
// fills 401 {"error":"Invalid session"} and logs nothing; a lookup that fails (the database,
// not the token) fills the route's internal-error reply with `call.sessionCode`, logged with
// the context "<route path> getSession()". False with the reply filled.
boost::asio::awaitable<bool> authenticate(Call& call, storage::Reader& reader, http::Reply* reply);
// The same in a read view of its own, which ends with the lookup.
boost::asio::awaitable<bool> authenticate(Call& call, http::Reply* reply);

}  // namespace qm::api
