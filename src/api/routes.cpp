/*
 * Holds the table of API routes and runs the steps they share before their handlers. A route's
 * flags choose the steps: read the body, take the token from it, look up the session, keep the
 * reader. What the steps find is left in the Call for the handler, and the first refusal ends the
 * request. A check at compile time rejects a table entry whose flags skip a step that a later one
 * needs.
 */
#include "api/routes.h"

#include <array>
#include <memory>

#include "api/accounts/accounts.h"
#include "api/notes/notes.h"
#include "api/reply.h"
#include "storage/store.h"

namespace qm::http {
namespace {

boost::asio::awaitable<Reply> version(api::Call&) {
  Reply reply;
  reply.contentType = "text/plain; charset=utf-8";
  reply.fixedBody = "Quillmere Version 2.0 Beta 1";
  co_return reply;
}

// Each of these sets contains the one before it, so a route using them meets the order that
// wellFormed demands.
constexpr unsigned kToken = kReadsBody | kReadsToken;
constexpr unsigned kSession = kToken | kAuthenticates;
constexpr unsigned kSessionRead = kSession | kKeepsReadView;

// A route with kToken alone leaves the session check to its handler, as noteSummaries does to
// refuse bad fields first. Keep the array size equal to the number of entries: with fewer entries,
// the array would be filled up with empty routes.
constexpr std::array<Route, 20> kRoutes = {{
    {"GET", "/api/version", &version},
    {"POST", "/api/signup", &api::signup, kReadsBody},
    {"POST", "/api/login", &api::login, kReadsBody},
    // The version check comes before the token.
    {"POST", "/api/v2/addlegacypassword", &api::addLegacyPassword, kReadsBody,
     "UNKNOWN-API-ADDLEGACYPASSWORD-GETSESSION"},
    {"POST", "/api/changepassword", &api::changePassword, kToken,
     "UNKNOWN-API-CHANGEPASSWORD-GETSESSION"},
    {"POST", "/api/userinfo", &api::userInfo, kSessionRead, "UNKNOWN-API-USERINFO-GETSESSION"},
    {"POST", "/api/loggedin", &api::loggedIn, kSession, "UNKNOWN-API-LOGGEDIN-GETSESSION"},
    {"POST", "/api/listnotes", &api::listNotes, kSessionRead, "UNKNOWN-API-LISTNOTES-GETSESSION"},
    // The query's refusals come before the session's.
    {"POST", "/api/searchnotes", &api::searchNotes, kToken, "UNKNOWN-API-SEARCHNOTES-GETSESSION"},
    {"POST", "/api/exportnotes", &api::exportNotes, kSessionRead,
     "UNKNOWN-API-EXPORTNOTES-GETSESSION"},
    {"POST", "/api/importnotes", &api::importNotes, kToken, "UNKNOWN-API-IMPORTNOTES-GETSESSION"},
    {"POST", "/api/newnote", &api::newNote, kToken, "UNKNOWN-API-NEWNOTE-GETSESSION"},
    {"POST", "/api/readnote", &api::readNote, kToken, "UNKNOWN-API-READNOTE-GETSESSION"},
    {"POST", "/api/notes/summaries", &api::noteSummaries, kToken,
     "UNKNOWN-API-SUMMARIES-GETSESSION"},
    {"POST", "/api/editnote", &api::editNote, kToken, "UNKNOWN-API-EDITNOTE-GETSESSION"},
    {"POST", "/api/removenote", &api::removeNote, kToken, "UNKNOWN-API-REMOVENOTE-GETSESSION"},
    {"POST", "/api/deleteaccount", &api::deleteAccount, kSession,
     "UNKNOWN-API-DELETEACCOUNT-GETSESSION"},
    {"POST", "/api/sessions/list", &api::listSessions, kSessionRead,
     "UNKNOWN-API-SESSIONS-LIST-GETSESSION"},
    {"POST", "/api/sessions/remove", &api::removeSession, kToken,
     "UNKNOWN-API-SESSIONS-REMOVE-GETSESSION"},
    {"POST", "/api/listusers", &api::listUsers, kReadsBody},
}};

// Each step needs the one before it, and a route that reads the token (so looks a session up,
// here or in its handler) names the code of the lookup's failure.
constexpr bool wellFormed(const Route& route) {
  const unsigned flags = route.flags;
  if ((flags & kReadsToken) && !(flags & kReadsBody)) return false;
  if ((flags & kAuthenticates) && !(flags & kReadsToken)) return false;
  if ((flags & kKeepsReadView) && !(flags & kAuthenticates)) return false;
  // The rule runs one way: a route may name a code without kReadsToken, as addlegacypassword does
  // because its token is not read here.
  return !(flags & kReadsToken) || !route.sessionCode.empty();
}
// Runs at compile time, so a malformed entry stops the build instead of failing on a request.
static_assert([] {
  for (const Route& route : kRoutes) {
    if (!wellFormed(route)) return false;
  }
  return true;
}());

// Both parameters are references held across suspensions, so the route and the call must outlive
// the returned awaitable.
boost::asio::awaitable<Reply> openThenHandle(const Route& route, api::Call& call) {
  Reply reply;
  if (route.flags & kReadsBody) {
    if (!readBody(call.request, &call.fields, &reply)) co_return reply;
  }
  if (route.flags & kReadsToken) {
    const json::Fields& fields = call.fields;
    // The token is a view into call.fields, so it is valid only while those fields live and stay
    // unchanged.
    if (!readStringView(fields, "secretKey", &call.token, &reply)) co_return reply;
  }
  if (route.flags & kAuthenticates) {
    std::unique_ptr<storage::Reader> reader = co_await storage::store().reader();
    if (!co_await api::authenticate(call, *reader, &reply)) co_return reply;
    // Moving the reader into the call lets the handler read through the one that checked the
    // session. Without the flag, the reader is destroyed at the end of this block, before the
    // handler starts.
    if (route.flags & kKeepsReadView) call.reader = std::move(reader);
  }
  co_return co_await route.handler(call);
}

}  // namespace

// The span points at a constant of static storage, so callers may keep it for the life of the
// program.
std::span<const Route> routeTable() { return kRoutes; }

// Not a coroutine itself: it only passes on the awaitable of the function it picks, so the caller
// must keep route and call alive until that has finished.
boost::asio::awaitable<Reply> answer(const Route& route, api::Call& call) {
  // A route that shares no steps goes straight to its handler, with no coroutine between.
  if (route.flags == kNoSharedSteps) return route.handler(call);
  return openThenHandle(route, call);
}

}  // namespace qm::http
