// Reading requests and writing replies on one connection's socket. Every read and write waits
// at most the idle limit for its bytes, and starts that wait anew each time bytes move: a
// transfer that keeps moving is never cut. Reading goes as Beast's http::async_read_some and
// async_read_header take it: what the buffer holds is parsed, and the socket is read only
// while the parser needs more. A reply that fits in the socket's buffer is written at once,
// without a wait.
//
// Threads: everything here runs on the connection's own serving thread, where its socket and
// deadline live. A failure is an error code (a timeout is beast::error::timeout), never an
// exception; the caller decides whether the connection goes on.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/deadlines.h"
#include "server/reply_head.h"
#include "server/router.h"
#include "server/serving_state.h"

namespace qm::http {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A connection's socket with the deadline of what waits on it. The socket is set to
// non-blocking use, so that a write which fits goes out at once, without a trip through the
// context (see writeAll).
struct Link {
  explicit Link(boost::asio::ip::tcp::socket s) : socket(std::move(s)), deadline(socket) {
    ErrorCode ignored;
    if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  }
  boost::asio::ip::tcp::socket socket;
  Deadlines::Entry deadline;
};

// ---- Reading. The helpers every request's head takes are inline: the request loop reads the
// head itself, without a coroutine of its own.

// How much one read of a request may take into the buffer, as Beast's reads take it.
inline constexpr size_t kReadMost = 64 * 1024;

// Parses what the buffer holds. True when the parser needs more bytes; false when this step of
// reading is over: a failure in `ec`, or the head complete (`untilHead`), or some of the
// message parsed.
inline bool needsMore(boost::beast::flat_buffer& buffer, Parser& parser, bool untilHead,
                      ErrorCode& ec) {
  for (;;) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return true;
    }
    if (ec || !untilHead || parser.is_header_done()) return false;
    if (buffer.size() == 0) return true;
  }
}

// Room to read into, or nothing (with `ec` set) when the buffer can take no more.
inline std::optional<boost::beast::flat_buffer::mutable_buffers_type> readRoom(
    boost::beast::flat_buffer& buffer, ErrorCode& ec) {
  const size_t room = boost::beast::read_size(buffer, kReadMost);
  if (room == 0) {
    ec = boost::beast::http::error::buffer_overflow;
    return std::nullopt;
  }
  return buffer.prepare(room);
}

// After a read of the socket, whether it ended this step of reading, with `ec` as Beast's
// reads end it: the end of the stream before a request, or a message delimited by the close.
inline bool readEnds(Parser& parser, ErrorCode& ec) {
  if (ec == boost::asio::error::eof) {
    if (!parser.got_some()) {
      ec = boost::beast::http::error::end_of_stream;
      return true;
    }
    ec = {};
    parser.put_eof(ec);  // complete, or partial_message
    return true;
  }
  return static_cast<bool>(ec);
}

// A request whose Transfer-Encoding does not end in chunked has no delimited body; reading
// on would take the body as the next request, so it is refused.
inline bool hasUndelimitedTransferEncoding(const Parser& parser) {
  const auto& fields = parser.get();
  return fields.find(boost::beast::http::field::transfer_encoding) != fields.end() &&
         !parser.chunked();
}

inline bool expectsContinue(const RawRequest& request) {
  auto it = request.find(boost::beast::http::field::expect);
  return it != request.end() && boost::beast::iequals(it->value(), "100-continue");
}

// The body length a request head announced, also when the head was refused for it. Nothing
// when there is none; also when the value is other than one plain number, which only costs a
// body read as one of unknown length.
std::optional<uint64_t> announcedLength(const Parser& parser);

// Reads the rest of the body into the parser. A chunked body announces no length: it reads as
// a small body until it outgrows one, then waits for a share of the budget (into `share`) as
// large as the body limit. operation_aborted when the server stops during that wait.
boost::asio::awaitable<ErrorCode> readBody(Link& link, boost::beast::flat_buffer& buffer,
                                           Parser& parser, ServingState& state,
                                           std::optional<BodyBudget::Grant>* share);

// Whether a failure of reading means the client went away or idled out: it then just loses
// its connection, with no refusal written.
bool clientLeftOrIdled(const ErrorCode& ec);

// ---- Writing.

// What is still to be written of a head and a body.
using Outgoing = boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>>;

inline Outgoing outgoing(std::string_view head, std::string_view body) {
  return Outgoing(
      std::array<boost::asio::const_buffer, 2>{boost::asio::buffer(head.data(), head.size()),
                                               boost::asio::buffer(body.data(), body.size())});
}

// Writes what the socket takes now, without waiting: all of it unless its buffer fills. What
// is left stays in `rest`.
inline ErrorCode writeWhatFits(Link& link, Outgoing& rest) {
  ErrorCode ec;
  const size_t written = link.socket.write_some(rest, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  rest.consume(written);
  return ec;
}

// Writes the rest, each wait for the socket to take more lasting at most the idle limit.
boost::asio::awaitable<ErrorCode> writeRest(Link& link, Outgoing rest, const Limits& limits);

// Writes head and body. What fits in the socket's buffer goes out at once, without a wait.
boost::asio::awaitable<ErrorCode> writeAll(Link& link, std::string_view head, std::string_view body,
                                           const Limits& limits);

// Puts a reply's head in `head` (the connection's buffer for it) and writes what of the reply
// fits at once; what is left is in `rest`, for writeRest. No coroutine, and inline: every
// reply takes it, and most need no more.
inline ErrorCode startReply(Link& link, const RoutedReply& routed, unsigned httpVersion,
                            bool keepAlive, bool headRequest, std::string* head, Outgoing* rest) {
  const std::string_view body = routed.reply.bodyText();
  serializeHead(routed, httpVersion, keepAlive, Framing::kLength, body.size(), head);
  *rest = outgoing(*head, headRequest ? std::string_view() : body);
  return writeWhatFits(link, *rest);
}

// The whole reply: startReply, then writeRest for what did not fit.
boost::asio::awaitable<ErrorCode> writeReply(Link& link, const RoutedReply& routed,
                                             unsigned httpVersion, bool keepAlive, bool headRequest,
                                             const Limits& limits, std::string* head);

// After a refusal of a request that is still arriving. Closing a socket with unread bytes
// makes the kernel answer with a reset, which can destroy the refusal before the client has
// read it; so the end of sending is announced and whatever else comes is read and dropped,
// within the linger limits, until the client closes. `announced`: the bytes the client said it
// would still send, after which nothing more is awaited.
boost::asio::awaitable<void> drainBeforeClose(Link& link, const Limits& limits,
                                              std::optional<uint64_t> announced);

}  // namespace qm::http
