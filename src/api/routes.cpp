#include "api/routes.h"

#include <array>

#include "api/accounts/accounts.h"
#include "api/notes/notes.h"
#include "api/settings.h"

namespace qm {

namespace api {
namespace {
Settings& mutableSettings() {
  static Settings current;
  return current;
}
}  // namespace

void configure(Settings settings) { mutableSettings() = std::move(settings); }
const Settings& settings() { return mutableSettings(); }
}  // namespace api

namespace http {
namespace {

const std::array<Route, 19> kRoutes = {{
    {"GET", "/api/version", &version},
    {"POST", "/api/signup", &api::signup},
    {"POST", "/api/login", &api::login},
    {"POST", "/api/v2/addlegacypassword", &api::addLegacyPassword},
    {"POST", "/api/changepassword", &api::changePassword},
    {"POST", "/api/userinfo", &api::userInfo},
    {"POST", "/api/loggedin", &api::loggedIn},
    {"POST", "/api/listnotes", &api::listNotes},
    {"POST", "/api/searchnotes", &api::searchNotes},
    {"POST", "/api/exportnotes", &api::exportNotes},
    {"POST", "/api/importnotes", &api::importNotes},
    {"POST", "/api/newnote", &api::newNote},
    {"POST", "/api/readnote", &api::readNote},
    {"POST", "/api/editnote", &api::editNote},
    {"POST", "/api/removenote", &api::removeNote},
    {"POST", "/api/deleteaccount", &api::deleteAccount},
    {"POST", "/api/sessions/list", &api::listSessions},
    {"POST", "/api/sessions/remove", &api::removeSession},
    {"POST", "/api/listusers", &api::listUsers},
}};

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

boost::asio::awaitable<Reply> version(const Request&) {
  Reply reply;
  reply.contentType = "text/plain; charset=utf-8";
  reply.fixedBody = "Quillmere Version 2.0 Beta 1";
  co_return reply;
}

}  // namespace http
}  // namespace qm
