#include "api/notes/notes.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> exportNotes(const http::Request&) {
  co_return reply::internalError("exportNotes", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

boost::asio::awaitable<http::Reply> importNotes(const http::Request&) {
  co_return reply::internalError("importNotes", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

}  // namespace qm::api
