// The head of a reply, written by hand: the status line with its reason phrase, the headers
// the front sets (cross-origin, Location, Content-Type, the route's own, Date), and the framing
// of the body. The start of the most common heads is made at most once a second per thread.
// Any thread may call; each keeps its own cache and Date text.
#pragma once

#include <cstddef>
#include <string>

#include "server/router.h"

namespace qm::http {

// How the body of a reply is framed: its length, chunks (a streamed body to an HTTP/1.1
// client), or the close of the connection (a streamed body to an HTTP/1.0 client).
enum class Framing { kLength, kChunked, kUntilClose };

// Serializes a reply's head by hand into `out` (the connection's own buffer, reused from
// request to request, cleared first): the front sets every header itself, so this builds no
// header container. The body goes out beside it, uncopied. `bodyBytes` is the length a
// kLength head announces (none for a 304).
void serializeHead(const RoutedReply& routed, unsigned httpVersion, bool keepAlive, Framing framing,
                   size_t bodyBytes, std::string* out);

}  // namespace qm::http
