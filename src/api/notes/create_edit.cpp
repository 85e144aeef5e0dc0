#include "api/notes/notes.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> newNote(const http::Request&) {
  co_return reply::internalError("newNote", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

boost::asio::awaitable<http::Reply> editNote(const http::Request&) {
  co_return reply::internalError("editNote", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

}  // namespace qm::api
