#include "api/notes/notes.h"
#include "server/reply.h"

namespace qm::api {

boost::asio::awaitable<http::Reply> removeNote(const http::Request&) {
  co_return reply::internalError("removeNote", "UNKNOWN-API-NOT-BUILT", "not built yet");
}

}  // namespace qm::api
