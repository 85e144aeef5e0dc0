/*
 * Moves the rest of a request's body into the parser and a reply out to the socket. Both
 * directions repeat one cycle: arm the link's deadline, await one partial transfer, settle the
 * deadline with the result, then account for the bytes moved. redirect_error turns failures into
 * codes, and a code still set ends the loop. The drain after a refusal runs the same cycle but
 * drops what it reads and reports nothing.
 */
#include "server/request_io.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

namespace qm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One step of reading a request's body, each read waiting at most the idle limit.
asio::awaitable<ErrorCode> readSome(Link& link, beast::flat_buffer& buffer, Parser& parser,
                                    Clock::duration idle) {
  ErrorCode ec;
  // Bytes that arrived along with the head are parsed first; going straight to the socket could
  // idle out on a body that is already here.
  if (buffer.size() > 0 && !needsMore(buffer, parser, /*untilHead=*/false, ec)) co_return ec;
  for (;;) {
    const auto room = readRoom(buffer, ec);
    if (!room) co_return ec;
    link.deadline.expireAfter(idle);
    const size_t got =
        co_await link.socket.async_read_some(*room, asio::redirect_error(asio::use_awaitable, ec));
    link.deadline.settle(ec);
    buffer.commit(got);
    if (readEnds(parser, ec) || !needsMore(buffer, parser, /*untilHead=*/false, ec)) co_return ec;
  }
}

}  // namespace

asio::awaitable<ErrorCode> readBody(Link& link, beast::flat_buffer& buffer, Parser& parser,
                                    ServingState& state, std::optional<BodyBudget::Grant>* share) {
  const Limits& limits = state.limits;
  parser.eager(true);
  ErrorCode ec;
  while (!ec && !parser.is_done()) {
    // Checked between steps, so the body may pass the small limit by what one step parsed. A share
    // the caller already holds skips the wait.
    if (!*share && parser.get().body().size() > limits.smallBodyBytes) {
      *share = co_await state.bodyBudget.acquire(limits.bodyBytes);
      if (!*share) co_return asio::error::operation_aborted;
    }
    ec = co_await readSome(link, buffer, parser, limits.idle);
  }
  co_return ec;
}

asio::awaitable<ErrorCode> writeRest(Link& link, Outgoing rest, const Limits& limits) {
  ErrorCode ec;
  while (!ec && beast::buffer_bytes(rest) > 0) {
    link.deadline.expireAfter(limits.idle);
    const size_t written =
        co_await link.socket.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    link.deadline.settle(ec);
    // With a 200-byte head and a 1000-byte body, 700 written drops the head and 500 of the body,
    // leaving 500.
    rest.consume(written);
  }
  co_return ec;
}

asio::awaitable<ErrorCode> writeAll(Link& link, std::string_view head, std::string_view body,
                                    const Limits& limits) {
  Outgoing rest = outgoing(head, body);
  ErrorCode ec = writeWhatFits(link, rest);
  if (!ec && beast::buffer_bytes(rest) > 0) ec = co_await writeRest(link, rest, limits);
  co_return ec;
}

asio::awaitable<ErrorCode> writeReply(Link& link, const RoutedReply& routed, unsigned httpVersion,
                                      bool keepAlive, bool headRequest, const Limits& limits,
                                      std::string* head) {
  Outgoing rest;
  // `rest` points into `*head` and the reply's body, so both must stay unchanged until this
  // returns.
  ErrorCode ec = startReply(link, routed, httpVersion, keepAlive, headRequest, head, &rest);
  if (!ec && beast::buffer_bytes(rest) > 0) ec = co_await writeRest(link, rest, limits);
  co_return ec;
}

asio::awaitable<void> drainBeforeClose(Link& link, const Limits& limits,
                                       std::optional<uint64_t> announced) {
  ErrorCode ec;
  link.socket.shutdown(tcp::socket::shutdown_send, ec);
  // An announced 0 skips the loop, and an announcement above lingerBytes is capped to it.
  const uint64_t most = std::min(limits.lingerBytes, announced.value_or(limits.lingerBytes));
  const auto deadline = Clock::now() + limits.lingerTotal;
  std::vector<char> scratch(64 * 1024);
  uint64_t drained = 0;
  while (!ec && drained < most) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // With 300 ms of the total left and a lingerIdle of 1000 ms, this read waits 300 ms, so a slow
    // trickle cannot outlast the total.
    link.deadline.expireAfter(std::min(left, limits.lingerIdle));
    drained += co_await link.socket.async_read_some(asio::buffer(scratch),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    link.deadline.settle(ec);
  }
}

std::optional<uint64_t> announcedLength(const Parser& parser) {
  const auto& fields = parser.get();
  auto it = fields.find(http::field::content_length);
  if (it == fields.end()) return std::nullopt;
  uint64_t length = 0;
  const auto value = it->value();
  // Parsing stops at the first non-digit: "12" gives 12, "12x" stops short of the end, and a
  // number too large sets `error`; the last two give nothing.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

bool clientLeftOrIdled(const ErrorCode& ec) {
  // operation_aborted is also what readBody returns when it gets no share.
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::operation_aborted;
}

}  // namespace qm::http
