#include "api/notes/notes.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> listNotes(const http::Request&) {
  co_return reply::internalError("listNotes", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

boost::asio::awaitable<http::Reply> readNote(const http::Request&) {
  co_return reply::internalError("readNote", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

}  // namespace qm::api
