// Note routes. Each handler runs its steps in order and returns one reply.
#pragma once

#include "api/http_types.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listNotes(const http::Request& request);
boost::asio::awaitable<http::Reply> readNote(const http::Request& request);
boost::asio::awaitable<http::Reply> newNote(const http::Request& request);
boost::asio::awaitable<http::Reply> editNote(const http::Request& request);
boost::asio::awaitable<http::Reply> removeNote(const http::Request& request);
boost::asio::awaitable<http::Reply> exportNotes(const http::Request& request);
boost::asio::awaitable<http::Reply> importNotes(const http::Request& request);
boost::asio::awaitable<http::Reply> searchNotes(const http::Request& request);

}  // namespace qm::api
