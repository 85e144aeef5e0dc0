// Note routes. Each handler runs its steps in order and returns one reply.
#pragma once

#include "api/call.h"
#include "api/http_types.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listNotes(Call& call);
boost::asio::awaitable<http::Reply> readNote(Call& call);
boost::asio::awaitable<http::Reply> newNote(Call& call);
boost::asio::awaitable<http::Reply> editNote(Call& call);
boost::asio::awaitable<http::Reply> removeNote(Call& call);
boost::asio::awaitable<http::Reply> exportNotes(Call& call);
boost::asio::awaitable<http::Reply> importNotes(Call& call);

}  // namespace qm::api
