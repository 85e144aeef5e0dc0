#include "server/connection.h"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "server/deadlines.h"
#include "server/hang_up_watch.h"
#include "server/metrics/front_counts.h"
#include "server/parking_memory.h"
#include "server/request_io.h"
#include "server/router.h"
#include "server/streamed_body.h"

namespace qm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A buffer that grew for a large request is given back before the connection idles.
constexpr size_t kIdleBufferCapacity = 16 * 1024;
constexpr size_t kRequestRoom = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A keep-alive connection whose next request has not come within this long gives up all it
// holds for serving (its coroutines, buffers, parser) and waits with only its socket (see
// park), so that idle connections cost next to nothing. Connections whose requests follow
// one another closely never get there.
constexpr auto kQuietBeforeParking = std::chrono::milliseconds(100);

RoutedReply plainReply(unsigned status, std::string_view contentType, std::string body) {
  RoutedReply routed;
  routed.reply = Reply{status, contentType, std::move(body)};
  return routed;
}

// Counts a request in flight for as long as it lives, however it ends.
class InFlight {
 public:
  explicit InFlight(SpreadCount& count) : count_(count) { count_.add(1); }
  ~InFlight() { count_.add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  SpreadCount& count_;
};

// Serves requests until the connection closes, or until it is kept alive but quiet for
// kQuietBeforeParking, when its socket comes back for the caller to park. `watch` belongs to
// the caller, which outlives this coroutine.
asio::awaitable<std::optional<tcp::socket>> serveRequests(
    tcp::socket socket, ServingState& state, const std::shared_ptr<HangUpWatch>& watch) {
  // A hang-up cancels only the work that asks to be dropped (see offload.h); everything
  // else this coroutine awaits goes on as usual.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Limits& limits = state.limits;
  Link link(std::move(socket));
  ErrorCode peerError;
  const asio::ip::address peer = link.socket.remote_endpoint(peerError).address();
  beast::flat_buffer buffer;
  // Room for a whole typical request (a head and a body with a session token), so that one
  // read takes it: reads fill what room there is, and one that falls short tells the loop the
  // socket is drained without a second one.
  buffer.reserve(kRequestRoom);
  std::string head;  // each reply's head, in room kept from one request to the next
  ErrorCode ec;

  for (bool keptAlive = false;; keptAlive = true) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headBytes));
    parser.body_limit(limits.bodyBytes);

    // The next request of a kept-alive connection: should nothing of it come for a moment, the
    // connection parks (its socket goes back to the caller) for the rest of the idle limit.
    const bool mayPark =
        keptAlive && buffer.size() == 0 && kQuietBeforeParking < limits.idle && !state.stopping;
    // The head, read here rather than in a coroutine of its own, since every request takes
    // this path. The first read waits at most kQuietBeforeParking when the connection may
    // park: a timeout with nothing read is the cue to park.
    ec = {};
    if (buffer.size() == 0 || needsMore(buffer, parser, /*untilHead=*/true, ec)) {
      Clock::duration limit = mayPark ? kQuietBeforeParking : limits.idle;
      for (;;) {
        const auto room = readRoom(buffer, ec);
        if (!room) break;
        link.deadline.expireAfter(limit);
        limit = limits.idle;
        const size_t got = co_await link.socket.async_read_some(
            *room, asio::redirect_error(asio::use_awaitable, ec));
        link.deadline.settle(ec);
        buffer.commit(got);
        if (readEnds(parser, ec) || !needsMore(buffer, parser, /*untilHead=*/true, ec)) break;
      }
    }
    if (mayPark && ec == beast::error::timeout && !parser.got_some() && buffer.size() == 0) {
      co_return std::move(link.socket);
    }
    if (!ec && hasUndelimitedTransferEncoding(parser)) ec = http::error::bad_transfer_encoding;

    // A body over the small size waits for its share before a byte of it is read, and before
    // the go-ahead of a client that asked for one.
    std::optional<BodyBudget::Grant> share;
    if (!ec && !parser.is_done()) {
      const std::optional<uint64_t> length = announcedLength(parser);
      if (length && *length > limits.smallBodyBytes) {
        share = co_await state.bodyBudget.acquire(*length);
        if (!share) break;  // the server is stopping
      }
    }
    if (!ec && expectsContinue(parser.get())) {
      if (co_await writeAll(link, kContinue, {}, limits)) break;
    }
    if (!ec && !parser.is_done()) ec = co_await readBody(link, buffer, parser, state, &share);

    if (ec) {
      // A client that went away or idled out just loses its connection; anything else gets
      // one clear refusal before the connection closes.
      if (clientLeftOrIdled(ec)) {
        if (ec == beast::error::timeout) metrics::idleCut();
        break;
      }
      share.reset();
      RoutedReply refusal;
      const bool stillSending = ec == http::error::header_limit || ec == http::error::body_limit;
      if (ec == http::error::header_limit) {
        refusal =
            plainReply(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        refusal = plainReply(413, "application/json; charset=utf-8",
                             "{\"error\":\"Request body too large\"}");
      } else {
        refusal = plainReply(400, "text/plain; charset=utf-8", "400 Bad Request");
      }
      // What is still to come of an announced body; the parser has taken the head, so the
      // buffer holds only body bytes.
      std::optional<uint64_t> announced;
      if (ec == http::error::body_limit) announced = announcedLength(parser);
      if (announced) *announced -= std::min<uint64_t>(*announced, buffer.size());
      metrics::requestRefused(refusal.reply.status);
      ec = co_await writeReply(link, refusal, 11, false, false, limits, &head);
      if (!ec && stillSending) co_await drainBeforeClose(link, limits, announced);
      break;
    }

    InFlight inFlight(state.requestsInFlight);
    const Clock::time_point started = metrics::requestStarted();
    bool keepAlive = false;
    unsigned version = 11;
    bool headRequest = false;
    RoutedReply routed;
    bool abandoned = false;
    {
      RawRequest request = parser.release();
      keepAlive = request.keep_alive() && !state.stopping;
      version = request.version();
      headRequest = request.method() == http::verb::head;
      try {
        // Work the request waits for that the watch drops throws operation_aborted.
        const WatchWhileAnswering watching(watch, link.socket);
        routed = co_await state.dispatcher(request, peer);
      } catch (const boost::system::system_error& failure) {
        // The client hung up, or the server is stopping: nobody waits for a reply.
        if (failure.code() != asio::error::operation_aborted) throw;
        abandoned = true;
      }
    }
    if (abandoned) break;
    share.reset();  // the handler is done with the body and with all it built from it
    bool goOn = false;
    if (routed.reply.stream) {
      StreamedBody body(link, routed, version, keepAlive, headRequest, limits, &head);
      StreamEnd end = co_await routed.reply.stream(body);
      goOn = co_await body.finish(std::move(end));
    } else {
      Outgoing rest;
      ec = startReply(link, routed, version, keepAlive, headRequest, &head, &rest);
      if (!ec && beast::buffer_bytes(rest) > 0) ec = co_await writeRest(link, rest, limits);
      goOn = !ec && keepAlive;
    }
    metrics::requestAnswered(routed.route, routed.reply.status, started);
    if (!goOn) break;
    if (buffer.capacity() > kIdleBufferCapacity && buffer.size() == 0) buffer.shrink_to_fit();
  }
  link.socket.shutdown(tcp::socket::shutdown_send, ec);
  link.socket.close(ec);
  co_return std::nullopt;
}

// One stretch of a connection's requests (see serveRequests): its socket when it went quiet.
asio::awaitable<std::optional<tcp::socket>> serveStretch(tcp::socket socket, ServingState& state) {
  // The requests run in a coroutine of their own, so that the watch's signal reaches whatever
  // a request awaits.
  auto watch = std::make_shared<HangUpWatch>();
  auto executor = co_await asio::this_coro::executor;
  auto requests = serveRequests(std::move(socket), state, watch);
  auto untilServed = asio::bind_cancellation_slot(watch->hungUp.slot(), asio::use_awaitable);
  std::exception_ptr failure;
  std::optional<tcp::socket> quiet;
  try {
    quiet = co_await asio::co_spawn(executor, std::move(requests), untilServed);
  } catch (...) {
    failure = std::current_exception();
  }
  // That coroutine is still unwinding, and its cancellation state lives in the signal: the
  // watch goes only once the unwinding is over.
  asio::post(executor, [watch = std::move(watch)] {});
  if (failure) std::rethrow_exception(failure);
  co_return quiet;
}

using Served = std::function<void(std::exception_ptr)>;

void serveFrom(tcp::socket socket, ServingState& state, Served served);

// A quiet keep-alive connection, parked: nothing but its socket, its deadline and the handler
// to call when it ends, until its next request comes (a new stretch serves it) or the rest of
// the idle limit passes (it closes). It belongs to the wait on its socket.
void park(tcp::socket socket, ServingState& state, Served served) {
  struct Parked {
    Parked(tcp::socket s, Served done)
        : socket(std::move(s)), deadline(socket), served(std::move(done)) {}
    tcp::socket socket;
    Deadlines::Entry deadline;
    Served served;
    char peeked = 0;
  };
  using Memory = std::pmr::polymorphic_allocator<std::byte>;
  struct Unpark {
    Memory memory;
    void operator()(Parked* parked) const { Memory(memory).delete_object(parked); }
  };
  state.parkedSinceTrim.fetch_add(1, std::memory_order_relaxed);
  metrics::connectionParked();
  Memory memory(&parkingMemory(socket.get_executor()));
  std::unique_ptr<Parked, Unpark> parked(
      memory.new_object<Parked>(std::move(socket), std::move(served)), Unpark{memory});
  parked->deadline.expireAfter(state.limits.idle - kQuietBeforeParking);
  Parked& waiting = *parked;
  // A look at the first byte of the next request, left for the stretch to read. Unlike a plain
  // wait for readiness, it also finds bytes that came while the stretch was ending.
  waiting.socket.async_receive(
      asio::buffer(&waiting.peeked, 1), tcp::socket::message_peek,
      asio::bind_allocator(memory, [parked = std::move(parked), &state](ErrorCode woke, size_t) {
        parked->deadline.settle(woke);  // idle for the whole limit: a timeout
        metrics::connectionUnparked();
        if (woke == beast::error::timeout) metrics::idleCut();
        if (woke || state.stopping) {
          ErrorCode ignored;
          parked->socket.shutdown(tcp::socket::shutdown_send, ignored);
          parked->socket.close(ignored);
          parked->served(nullptr);
          return;
        }
        serveFrom(std::move(parked->socket), state, std::move(parked->served));
      }));
}

// Serves a connection from a new stretch on; calls `served` once the server is done with it.
void serveFrom(tcp::socket socket, ServingState& state, Served served) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serveStretch(std::move(socket), state),
                 [&state, served = std::move(served)](std::exception_ptr failure,
                                                      std::optional<tcp::socket> quiet) mutable {
                   if (failure || !quiet) {
                     served(failure);
                     return;
                   }
                   park(std::move(*quiet), state, std::move(served));
                 });
}

}  // namespace

void startServing(tcp::socket socket, ServingState& state) {
  // Begun on the connection's own thread, whose memory its serving then comes from.
  auto executor = socket.get_executor();
  asio::post(executor, [socket = std::move(socket), &state]() mutable {
    metrics::connectionOpened();
    serveFrom(std::move(socket), state, [](std::exception_ptr) { metrics::connectionClosed(); });
  });
}

asio::awaitable<void> serveConnection(tcp::socket socket, ServingState& state) {
  // Ends when the server is done with the connection, rethrowing what ended it by a failure.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&state](auto handler, tcp::socket served) {
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        serveFrom(std::move(served), state,
                  [done](std::exception_ptr error) { std::move (*done)(error); });
      },
      asio::use_awaitable, std::move(socket));
}

}  // namespace qm::http
