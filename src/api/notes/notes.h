// Note routes. Each handler starts after the opening steps its route entry names
// (api/routes.cpp), runs its own steps in order and returns one reply. Handlers run on the
// request's serving thread and await the database without holding it.
#pragma once

#include "api/call.h"
#include "api/http_types.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listNotes(Call& call);
boost::asio::awaitable<http::Reply> readNote(Call& call);
boost::asio::awaitable<http::Reply> newNote(Call& call);
boost::asio::awaitable<http::Reply> editNote(Call& call);
boost::asio::awaitable<http::Reply> removeNote(Call& call);
boost::asio::awaitable<http::Reply> noteSummaries(Call& call);
boost::asio::awaitable<http::Reply> exportNotes(Call& call);
boost::asio::awaitable<http::Reply> importNotes(Call& call);
boost::asio::awaitable<http::Reply> searchNotes(Call& call);

}  // namespace qm::api
