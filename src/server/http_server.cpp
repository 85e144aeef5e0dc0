#include "server/http_server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ground/cpu.h"
#include "ground/thread.h"
#include "server/metrics/front_counts.h"
#include "server/router.h"

namespace qm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr auto kLastRepliesGrace = std::chrono::seconds(1);
// A buffer that grew for a large request is given back before the connection idles.
constexpr size_t kIdleBufferCapacity = 16 * 1024;
constexpr size_t kRequestRoom = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The body reader recurses once per nesting level, up to its limit of 10000 levels, on the
// serving thread: that takes under 1 MiB in an optimized build and up to 4 MiB under the
// sanitizers, whatever `ulimit -s` says. The stack is reserved, not committed: room to spare
// costs no memory.
constexpr size_t kServingStackBytes = 16 * 1024 * 1024;

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// The Date header, formatted at most once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char cached[64];
  thread_local size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc;
    gmtime_r(&now, &utc);
    cachedLength = std::strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {cached, cachedLength};
}

// How the body of a reply is framed: its length, chunks (a streamed body to an HTTP/1.1
// client), or the close of the connection (a streamed body to an HTTP/1.0 client).
enum class Framing { kLength, kChunked, kUntilClose };

// The head of the most common replies up to and including its Date line, made at most once a
// second per thread: the status line, the cross-origin headers and the content type.
class HeadCache {
 public:
  // The cached start of the head, or empty when this reply's kind is not cached.
  std::string_view lookUp(const RoutedReply& routed, unsigned httpVersion) {
    const Reply& reply = routed.reply;
    if (!routed.location.empty() || !routed.headers.empty()) return {};
    const std::time_t now = std::time(nullptr);
    if (now != second_) {
      for (Entry& entry : entries_) entry.head.clear();
      second_ = now;
    }
    Entry* free = nullptr;
    for (Entry& entry : entries_) {
      if (entry.head.empty()) {
        if (free == nullptr) free = &entry;
        continue;
      }
      if (entry.status == reply.status && entry.httpVersion == httpVersion &&
          entry.crossOrigin == routed.crossOrigin && entry.contentType == reply.contentType) {
        return entry.head;
      }
    }
    if (free == nullptr) return {};  // a second with more kinds of reply than entries
    free->status = reply.status;
    free->httpVersion = httpVersion;
    free->crossOrigin = routed.crossOrigin;
    free->contentType = std::string(reply.contentType);
    startHead(routed, httpVersion, &free->head);
    return free->head;
  }

  // The head up to its Date line, for any reply.
  static void startHead(const RoutedReply& routed, unsigned httpVersion, std::string* out);

 private:
  struct Entry {
    unsigned status = 0;
    unsigned httpVersion = 0;
    bool crossOrigin = false;
    std::string contentType;
    std::string head;  // empty: unused
  };
  std::time_t second_ = 0;
  std::array<Entry, 8> entries_;
};

void HeadCache::startHead(const RoutedReply& routed, unsigned httpVersion, std::string* out) {
  const Reply& reply = routed.reply;
  out->append(httpVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char number[24];
  auto end = std::to_chars(number, number + sizeof(number), reply.status).ptr;
  out->append(number, end);
  out->push_back(' ');
  out->append(reasonPhrase(reply.status));
  out->append("\r\n");
  if (routed.crossOrigin) {
    out->append(
        "Access-Control-Allow-Headers: *, Authorization\r\n"
        "Access-Control-Allow-Methods: *\r\n"
        "Access-Control-Allow-Origin: *\r\n");
  }
  if (!routed.location.empty()) {
    out->append("Location: ").append(routed.location).append("\r\n");
  }
  if (!reply.contentType.empty()) {
    out->append("Content-Type: ").append(reply.contentType).append("\r\n");
  }
  for (const auto& [name, value] : routed.headers) {
    out->append(name).append(": ").append(value).append("\r\n");
  }
  out->append("Date: ").append(httpDate()).append("\r\n");
}

// Serializes a reply's head by hand into `out` (the connection's own buffer, reused from
// request to request): the front sets every header itself, so this builds no header container.
// The body goes out beside it, uncopied.
void serializeHead(const RoutedReply& routed, unsigned httpVersion, bool keepAlive, Framing framing,
                   size_t bodyBytes, std::string* out) {
  thread_local HeadCache cache;
  out->clear();
  const std::string_view start = cache.lookUp(routed, httpVersion);
  if (start.empty()) {
    HeadCache::startHead(routed, httpVersion, out);
  } else {
    out->append(start);
  }
  // A 304 has no body, and a length there would have to be that of the full representation.
  if (framing == Framing::kLength && routed.reply.status != 304) {
    out->append("Content-Length: ");
    char number[24];
    const auto end = std::to_chars(number, number + sizeof(number), bodyBytes).ptr;
    out->append(number, end);
    out->append("\r\n");
  }
  if (framing == Framing::kChunked) out->append("Transfer-Encoding: chunked\r\n");
  if (httpVersion == 10 && keepAlive) out->append("Connection: keep-alive\r\n");
  if (httpVersion != 10 && !keepAlive) out->append("Connection: close\r\n");
  out->append("\r\n");
}

RoutedReply plainReply(unsigned status, std::string_view contentType, std::string body) {
  RoutedReply routed;
  routed.reply = Reply{status, contentType, std::move(body)};
  return routed;
}

using Parser = beast::http::request_parser<beast::http::string_body>;

// A request whose Transfer-Encoding does not end in chunked has no delimited body; reading
// on would take the body as the next request, so it is refused.
bool hasUndelimitedTransferEncoding(const Parser& parser) {
  const auto& fields = parser.get();
  return fields.find(beast::http::field::transfer_encoding) != fields.end() && !parser.chunked();
}

bool expectsContinue(const RawRequest& request) {
  auto it = request.find(beast::http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

struct Server::Impl {
  std::vector<std::unique_ptr<asio::io_context>> workers;
  asio::io_context acceptContext{1};
  tcp::acceptor acceptor{acceptContext};
  ConnectionState state;
  // The metrics listener, when there is one: small requests only.
  tcp::acceptor metricsAcceptor{acceptContext};
  std::unique_ptr<ConnectionState> metricsState;
  size_t nextWorker = 0;
  asio::steady_timer trimTimer{acceptContext};

  Status listenOn(tcp::acceptor& acceptor, const std::string& host, int64_t port);
  asio::awaitable<void> acceptLoop(tcp::acceptor& from, ConnectionState& served);
  asio::awaitable<void> trimLoop();
};

// Connections that park leave the memory they were served with free but still the process's:
// freed in scattered pieces, it is not given back on its own. Once a second, after any have
// parked, the free pages go back to the system, so that a burst of connections that then sit
// idle does not keep its peak.
asio::awaitable<void> Server::Impl::trimLoop() {
  for (;;) {
    trimTimer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await trimTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || state.stopping) co_return;
    if (state.parkedSinceTrim.exchange(0, std::memory_order_relaxed) > 0) malloc_trim(0);
  }
}

int64_t SpreadCount::load() const {
  int64_t total = 0;
  for (const Slot& slot : slots_) total += slot.value.load(std::memory_order_relaxed);
  return total;
}

size_t SpreadCount::slotOfThisThread() {
  static std::atomic<size_t> threadsSeen{0};
  thread_local const size_t slot = threadsSeen.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

Server::Server() : impl_(std::make_unique<Impl>()) {
  unsigned count = usableCpuCount();
  for (unsigned i = 0; i < count; ++i) {
    impl_->workers.push_back(std::make_unique<asio::io_context>(1));
  }
}

Server::~Server() = default;

tcp::endpoint listenEndpoint(std::span<const tcp::endpoint> resolved) {
  for (const tcp::endpoint& candidate : resolved) {
    if (candidate.address().is_v4()) return candidate;
  }
  return resolved.front();
}

Status Server::listen(const std::string& host, int64_t port) {
  return impl_->listenOn(impl_->acceptor, host, port);
}

Status Server::listenMetrics(const std::string& host, int64_t port, Dispatcher dispatcher) {
  Limits limits;
  limits.bodyBytes = 64 * 1024;
  limits.bodyBudgetBytes = 1024 * 1024;
  impl_->metricsState = std::make_unique<ConnectionState>(limits, dispatcher);
  return impl_->listenOn(impl_->metricsAcceptor, host, port);
}

const ConnectionState& Server::apiState() const { return impl_->state; }

Status Server::Impl::listenOn(tcp::acceptor& acceptor, const std::string& host, int64_t port) {
  // The address is host and port joined by ":" exactly as configured, so an IPv6 address
  // has to be written in brackets.
  const std::string address = host + ":" + std::to_string(port);
  const auto colon = address.rfind(':');
  std::string hostPart = address.substr(0, colon);
  const std::string portPart = address.substr(colon + 1);
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  } else if (hostPart.find(':') != std::string::npos) {
    return Status::Error("listen tcp: address " + address + ": too many colons in address");
  }
  if (port < 0 || port > 65535) {
    return Status::Error("listen tcp: address " + address + ": invalid port");
  }

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  auto ip = asio::ip::make_address(hostPart, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(acceptContext);
    auto results = resolver.resolve(hostPart, portPart, ec);
    if (ec || results.empty()) {
      return Status::Error("listen tcp: lookup " + hostPart + ": " +
                           (ec ? ec.message() : std::string("no such host")));
    }
    std::vector<tcp::endpoint> resolved;
    for (const auto& entry : results) resolved.push_back(entry.endpoint());
    endpoint = listenEndpoint(resolved);
  }

  const std::string prefix = "listen tcp " + address + ": ";
  if (acceptor.open(endpoint.protocol(), ec); ec) return Status::Error(prefix + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Status::Error(prefix + "bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Status::Error(prefix + ec.message());
  }
  return Status::Ok();
}

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor, ConnectionState& served) {
  for (;;) {
    asio::io_context& worker = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(worker, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || state.stopping) co_return;
      // Out of descriptors and the like: pause briefly rather than spin.
      asio::steady_timer pause(acceptContext, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    startServing(std::move(socket), served);
  }
}

namespace {

// A keep-alive connection whose next request has not come within this long gives up all it
// holds for serving (its coroutines, buffers, parser) and waits with only its socket (see
// park), so that idle connections cost next to nothing. Connections whose requests follow
// one another closely never get there.
constexpr auto kQuietBeforeParking = std::chrono::milliseconds(100);

using ErrorCode = boost::system::error_code;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Every read and write below waits at most the idle limit for its bytes, and starts that
// wait anew each time bytes move: a transfer that keeps moving is never cut.

// The deadlines of what waits on the sockets of one io_context, kept by one timer for all of
// them rather than one timer per connection or per operation: giving a wait its deadline is a
// clock read and a store. The timer is due a little after the earliest deadline it has seen
// (kSlack, so that one walk of the list serves all deadlines that fall close together); when it
// fires it cancels what waits on each socket whose deadline has passed and sets itself for
// the next. A connection that sets a deadline earlier than that moves the timer, which under
// load is rare: new deadlines lie after the ones already set. A wait is thus cut no earlier
// than its deadline and at most kSlack after it. Used only by the handlers of its context,
// which runs on one thread (a serving context, a test's, the fuzzer's).
class Deadlines final : public asio::execution_context::service {
 public:
  using key_type = Deadlines;
  static inline asio::execution_context::id id;

  explicit Deadlines(asio::execution_context& context) : service(context) {}

  static constexpr Clock::duration kSlack = std::chrono::milliseconds(20);

  // The deadline of one socket's waits, linked into its context's list while it lives. The
  // socket must outlive it.
  class Entry {
   public:
    explicit Entry(tcp::socket& socket)
        : socket_(socket),
          deadlines_(asio::use_service<Deadlines>(
              asio::query(socket.get_executor(), asio::execution::context))) {
      deadlines_.link(*this);
    }
    ~Entry() { deadlines_.unlink(*this); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // What waits on the socket from now on is cancelled once `limit` passes.
    void expireAfter(Clock::duration limit) {
      due_ = Clock::now() + limit;
      expired_ = false;
      if (due_ + kSlack < deadlines_.timerDue_) {
        deadlines_.setTimer(due_ + kSlack, socket_.get_executor());
      }
    }
    // The wait has ended: takes the deadline off, and turns a cancellation by the deadline
    // into a timeout.
    void settle(ErrorCode& ec) {
      due_ = Clock::time_point::max();
      if (ec == asio::error::operation_aborted && expired_) ec = beast::error::timeout;
    }

   private:
    friend class Deadlines;
    tcp::socket& socket_;
    Deadlines& deadlines_;
    Entry* previous_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point due_ = Clock::time_point::max();
    bool expired_ = false;
  };

 private:
  void shutdown() override {
    shutDown_ = true;
    timerDue_ = Clock::time_point::max();
    timer_.reset();
  }

  void link(Entry& entry) {
    entry.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &entry;
    first_ = &entry;
  }
  void unlink(Entry& entry) {
    if (entry.previous_ != nullptr) entry.previous_->next_ = entry.next_;
    if (entry.next_ != nullptr) entry.next_->previous_ = entry.previous_;
    if (first_ == &entry) first_ = entry.next_;
    entry.previous_ = entry.next_ = nullptr;
    // With no socket left, the timer holds no wait either: a context runs out of work, and
    // returns from run(), once its connections are done.
    if (first_ == nullptr && timer_) {
      timerDue_ = Clock::time_point::max();
      timer_->cancel();
    }
  }

  void setTimer(Clock::time_point due, const asio::any_io_executor& executor) {
    if (shutDown_) return;
    if (!timer_) timer_.emplace(executor);
    timerDue_ = due;
    timer_->expires_at(due);  // a wait already set ends as cancelled, and does nothing
    timer_->async_wait([this](const ErrorCode& ec) {
      if (!ec) sweep();
    });
  }

  void sweep() {
    timerDue_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Entry* entry = first_; entry != nullptr; entry = entry->next_) {
      if (entry->due_ <= now) {
        entry->due_ = Clock::time_point::max();
        entry->expired_ = true;
        ErrorCode ignored;
        entry->socket_.cancel(ignored);  // its handlers run later, not inside this walk
      } else if (entry->due_ < next) {
        next = entry->due_;
      }
    }
    if (next != Clock::time_point::max()) setTimer(next + kSlack, timer_->get_executor());
  }

  Entry* first_ = nullptr;
  Clock::time_point timerDue_ = Clock::time_point::max();
  std::optional<asio::steady_timer> timer_;
  bool shutDown_ = false;
};

// A connection's socket with the deadline of what waits on it. The socket is set to
// non-blocking use, so that a write which fits goes out at once, without a trip through the
// context (see writeAll).
struct Link {
  explicit Link(tcp::socket s) : socket(std::move(s)), deadline(socket) {
    ErrorCode ignored;
    if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  }
  tcp::socket socket;
  Deadlines::Entry deadline;
};

// How much one read of a request may take into the buffer, as Beast's reads take it.
constexpr size_t kReadMost = 64 * 1024;

// Reading a request goes as Beast's http::async_read_some and async_read_header take it: what
// the buffer holds is parsed, and the socket is read only while the parser needs more.

// Parses what the buffer holds. True when the parser needs more bytes; false when this step of
// reading is over: a failure in `ec`, or the head complete (`untilHead`), or some of the
// message parsed.
bool needsMore(beast::flat_buffer& buffer, Parser& parser, bool untilHead, ErrorCode& ec) {
  for (;;) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return true;
    }
    if (ec || !untilHead || parser.is_header_done()) return false;
    if (buffer.size() == 0) return true;
  }
}

// Room to read into, or nothing (with `ec` set) when the buffer can take no more.
std::optional<beast::flat_buffer::mutable_buffers_type> readRoom(beast::flat_buffer& buffer,
                                                                 ErrorCode& ec) {
  const size_t room = beast::read_size(buffer, kReadMost);
  if (room == 0) {
    ec = http::error::buffer_overflow;
    return std::nullopt;
  }
  return buffer.prepare(room);
}

// After a read of the socket, whether it ended this step of reading, with `ec` as Beast's
// reads end it: the end of the stream before a request, or a message delimited by the close.
bool readEnds(Parser& parser, ErrorCode& ec) {
  if (ec == asio::error::eof) {
    if (!parser.got_some()) {
      ec = http::error::end_of_stream;
      return true;
    }
    ec = {};
    parser.put_eof(ec);  // complete, or partial_message
    return true;
  }
  return static_cast<bool>(ec);
}

// One step of reading a request's body, each read waiting at most the idle limit.
asio::awaitable<ErrorCode> readSome(Link& link, beast::flat_buffer& buffer, Parser& parser,
                                    Clock::duration idle) {
  ErrorCode ec;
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

// Reads the rest of the body. A chunked body announces no length: it reads as a small body
// until it outgrows one, then waits for a share as large as the body limit.
asio::awaitable<ErrorCode> readBody(Link& link, beast::flat_buffer& buffer, Parser& parser,
                                    ConnectionState& state,
                                    std::optional<BodyBudget::Grant>* share) {
  const Limits& limits = state.limits;
  parser.eager(true);
  ErrorCode ec;
  while (!ec && !parser.is_done()) {
    if (!*share && parser.get().body().size() > limits.smallBodyBytes) {
      *share = co_await state.bodyBudget.acquire(limits.bodyBytes);
      if (!*share) co_return asio::error::operation_aborted;
    }
    ec = co_await readSome(link, buffer, parser, limits.idle);
  }
  co_return ec;
}

// What is still to be written of a head and a body.
using Outgoing = beast::buffers_suffix<std::array<asio::const_buffer, 2>>;

Outgoing outgoing(std::string_view head, std::string_view body) {
  return Outgoing(std::array<asio::const_buffer, 2>{asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())});
}

// Writes what the socket takes now, without waiting: all of it unless its buffer fills. What
// is left stays in `rest`.
ErrorCode writeWhatFits(Link& link, Outgoing& rest) {
  ErrorCode ec;
  const size_t written = link.socket.write_some(rest, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  rest.consume(written);
  return ec;
}

// Writes the rest, each wait for the socket to take more lasting at most the idle limit.
asio::awaitable<ErrorCode> writeRest(Link& link, Outgoing rest, const Limits& limits) {
  ErrorCode ec;
  while (!ec && beast::buffer_bytes(rest) > 0) {
    link.deadline.expireAfter(limits.idle);
    const size_t written =
        co_await link.socket.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    link.deadline.settle(ec);
    rest.consume(written);
  }
  co_return ec;
}

// Writes head and body. What fits in the socket's buffer goes out at once, without a wait.
asio::awaitable<ErrorCode> writeAll(Link& link, std::string_view head, std::string_view body,
                                    const Limits& limits) {
  Outgoing rest = outgoing(head, body);
  ErrorCode ec = writeWhatFits(link, rest);
  if (!ec && beast::buffer_bytes(rest) > 0) ec = co_await writeRest(link, rest, limits);
  co_return ec;
}

// Puts a reply's head in `head` (the connection's buffer for it) and writes what of the reply
// fits at once; what is left is in `rest`, for writeRest. No coroutine: most replies need no
// more.
ErrorCode startReply(Link& link, const RoutedReply& routed, unsigned httpVersion, bool keepAlive,
                     bool headRequest, std::string* head, Outgoing* rest) {
  const std::string_view body = routed.reply.bodyText();
  serializeHead(routed, httpVersion, keepAlive, Framing::kLength, body.size(), head);
  *rest = outgoing(*head, headRequest ? std::string_view() : body);
  return writeWhatFits(link, *rest);
}

asio::awaitable<ErrorCode> writeReply(Link& link, const RoutedReply& routed, unsigned httpVersion,
                                      bool keepAlive, bool headRequest, const Limits& limits,
                                      std::string* head) {
  Outgoing rest;
  ErrorCode ec = startReply(link, routed, httpVersion, keepAlive, headRequest, head, &rest);
  if (!ec && beast::buffer_bytes(rest) > 0) ec = co_await writeRest(link, rest, limits);
  co_return ec;
}

// A streamed body's chunks are this large; a body that fits in one is sent as a whole.
constexpr size_t kStreamChunkBytes = 256 * 1024;

// Sends a streamed reply's body as it is produced (see Reply::stream).
class StreamedBody final : public BodyWriter {
 public:
  StreamedBody(Link& link, const RoutedReply& routed, unsigned httpVersion, bool keepAlive,
               bool headRequest, const Limits& limits, std::string* head)
      : link_(link),
        routed_(routed),
        httpVersion_(httpVersion),
        keepAlive_(keepAlive),
        headRequest_(headRequest),
        limits_(limits),
        head_(head) {
    buffer_.reserve(kStreamChunkBytes + kStreamChunkBytes / 4);
  }

  std::string& buffer() override { return buffer_; }
  bool full() const override { return buffer_.size() >= kStreamChunkBytes; }

  asio::awaitable<bool> flush() override {
    if (ec_) co_return false;
    if (!started_) {
      // The first chunk: the head goes out with it, and the body is framed from here on.
      started_ = true;
      framing_ = httpVersion_ == 10 ? Framing::kUntilClose : Framing::kChunked;
      serializeHead(routed_, httpVersion_, framing_ == Framing::kChunked && keepAlive_, framing_, 0,
                    head_);
      ec_ = co_await writeAll(link_, *head_, {}, limits_);
    }
    if (!ec_ && !buffer_.empty() && !headRequest_) ec_ = co_await writeChunk(buffer_);
    buffer_.clear();
    co_return !ec_;
  }

  // After the producer ended: answers what it produced, or its failure reply while nothing
  // has gone out yet. False when the connection must close.
  asio::awaitable<bool> finish(StreamEnd end) {
    if (!started_) {
      RoutedReply whole;
      whole.crossOrigin = routed_.crossOrigin;
      whole.reply.contentType = routed_.reply.contentType;
      if (end.complete) {
        whole.reply.status = routed_.reply.status;
        whole.reply.body = std::move(buffer_);
      } else if (end.failed) {
        whole.reply.status = end.failureStatus;
        whole.reply.body = std::move(end.failureBody);
      } else {
        co_return false;  // nobody is listening
      }
      ec_ =
          co_await writeReply(link_, whole, httpVersion_, keepAlive_, headRequest_, limits_, head_);
      co_return !ec_ && keepAlive_;
    }
    // Bytes have gone out under a 200: a failure can only cut the body short.
    if (!end.complete || ec_) co_return false;
    if (!buffer_.empty() && !headRequest_) ec_ = co_await writeChunk(buffer_);
    if (!ec_ && framing_ == Framing::kChunked && !headRequest_) {
      ec_ = co_await writeAll(link_, "0\r\n\r\n", {}, limits_);
    }
    co_return !ec_ && keepAlive_ && framing_ == Framing::kChunked;
  }

 private:
  asio::awaitable<ErrorCode> writeChunk(std::string_view data) {
    if (framing_ == Framing::kUntilClose) co_return co_await writeAll(link_, {}, data, limits_);
    char size[24];
    const auto end = std::to_chars(size, size + sizeof(size) - 2, data.size(), 16).ptr;
    end[0] = '\r';
    end[1] = '\n';
    ErrorCode ec = co_await writeAll(link_, std::string_view(size, end + 2 - size), data, limits_);
    if (!ec) ec = co_await writeAll(link_, "\r\n", {}, limits_);
    co_return ec;
  }

  Link& link_;
  const RoutedReply& routed_;
  const unsigned httpVersion_;
  const bool keepAlive_;
  const bool headRequest_;
  const Limits& limits_;
  std::string* head_;
  std::string buffer_;
  bool started_ = false;
  Framing framing_ = Framing::kLength;
  ErrorCode ec_;
};

// After a refusal of a request that is still arriving. Closing a socket with unread bytes
// makes the kernel answer with a reset, which can destroy the refusal before the client has
// read it; so the end of sending is announced and whatever else comes is read and dropped,
// within the linger limits, until the client closes. `announced`: the bytes the client said it
// would still send, after which nothing more is awaited.
asio::awaitable<void> drainBeforeClose(Link& link, const Limits& limits,
                                       std::optional<uint64_t> announced) {
  ErrorCode ec;
  link.socket.shutdown(tcp::socket::shutdown_send, ec);
  const uint64_t most = std::min(limits.lingerBytes, announced.value_or(limits.lingerBytes));
  const auto deadline = Clock::now() + limits.lingerTotal;
  std::vector<char> scratch(64 * 1024);
  uint64_t drained = 0;
  while (!ec && drained < most) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    link.deadline.expireAfter(std::min(left, limits.lingerIdle));
    drained += co_await link.socket.async_read_some(asio::buffer(scratch),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    link.deadline.settle(ec);
  }
}

// The body length a request head announced, also when the head was refused for it. Nothing
// when there is none; also when the value is other than one plain number, which only costs a
// body read as one of unknown length.
std::optional<uint64_t> announcedLength(const Parser& parser) {
  const auto& fields = parser.get();
  auto it = fields.find(http::field::content_length);
  if (it == fields.end()) return std::nullopt;
  uint64_t length = 0;
  const auto value = it->value();
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

bool clientLeftOrIdled(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::operation_aborted;
}

// Notices a client that hangs up while its request is being answered, so that work queued
// for the request (a password hash) is dropped instead of done for nobody. Only a request that
// waits for something arms it: one answered without suspending costs a post and no syscall.
struct HangUpWatch {
  asio::cancellation_signal hungUp;  // bound to the coroutine that serves the connection
  tcp::socket* socket = nullptr;     // set while a request is being answered
  uint64_t request = 0;              // the request being answered, counting from 1
  uint64_t armedFor = 0;             // the request a wait on the socket was started for
};

// Peer closed or reset, even with unread bytes still queued before the end.
bool peerHasHungUp(tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void armHangUpWatch(const std::shared_ptr<HangUpWatch>& watch, uint64_t request) {
  if (watch->socket == nullptr || watch->request != request) return;  // answered meanwhile
  if (peerHasHungUp(*watch->socket)) {
    watch->hungUp.emit(asio::cancellation_type::terminal);
    return;
  }
  watch->armedFor = request;
  watch->socket->async_wait(tcp::socket::wait_read,
                            [watch, request](const boost::system::error_code& ec) {
                              if (ec || watch->socket == nullptr || watch->request != request) {
                                return;
                              }
                              // Readable but not closed: a pipelined request, so still there.
                              if (peerHasHungUp(*watch->socket)) {
                                watch->hungUp.emit(asio::cancellation_type::terminal);
                              }
                            });
}

// Watches for the client to hang up while one request is answered: from the moment the
// request first waits (a post runs then, unless the request has been answered by then) until
// it is answered.
class WatchWhileAnswering {
 public:
  WatchWhileAnswering(const std::shared_ptr<HangUpWatch>& watch, tcp::socket& socket)
      : watch_(*watch) {
    const uint64_t number = ++watch->request;
    watch->socket = &socket;
    asio::post(socket.get_executor(), [watch, number] { armHangUpWatch(watch, number); });
  }
  ~WatchWhileAnswering() {
    if (watch_.armedFor == watch_.request && watch_.socket != nullptr) {
      boost::system::error_code ignored;
      watch_.socket->cancel(ignored);
    }
    watch_.socket = nullptr;
  }
  WatchWhileAnswering(const WatchWhileAnswering&) = delete;
  WatchWhileAnswering& operator=(const WatchWhileAnswering&) = delete;

 private:
  HangUpWatch& watch_;
};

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
    tcp::socket socket, ConnectionState& state, const std::shared_ptr<HangUpWatch>& watch) {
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

}  // namespace

namespace {

// One stretch of a connection's requests (see serveRequests): its socket when it went quiet.
asio::awaitable<std::optional<tcp::socket>> serveStretch(tcp::socket socket,
                                                         ConnectionState& state) {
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

void serveFrom(tcp::socket socket, ConnectionState& state, Served served);

// Memory for the parked connections of one io_context, in chunks of its own apart from the
// memory that serving churns through: what serving frees then lies in whole pages, which can
// go back to the system, instead of pages that some parked connection's few bytes keep. The
// chunks stay small (a few dozen connections each), so that a pool holds little beyond what
// its connections use, and stay the context's until it goes: the most connections ever
// parked on it at once. The context's own thread alone uses it; the context destroys what
// waits on it (parked connections among them) before its services go.
// Memory in whole pages of its own, mapped for each allocation and unmapped when it is freed:
// the pools of parked connections take their chunks from it, so that no chunk shares a page
// with the memory of serving, nor keeps one of its pages from going back to the system.
class PageMemory final : public std::pmr::memory_resource {
 private:
  static size_t pages(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (alignment > static_cast<size_t>(sysconf(_SC_PAGESIZE))) throw std::bad_alloc();
    void* memory =
        mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
  }
  void do_deallocate(void* memory, size_t bytes, size_t) override { munmap(memory, pages(bytes)); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

PageMemory& pageMemory() {
  static PageMemory memory;
  return memory;
}

class ParkingMemory final : public asio::execution_context::service {
 public:
  using key_type = ParkingMemory;
  static inline asio::execution_context::id id;

  explicit ParkingMemory(asio::execution_context& context)
      : service(context),
        pool_(std::pmr::pool_options{kBlocksPerChunk, kLargestBlock}, &pageMemory()) {}

  static std::pmr::memory_resource& of(const asio::any_io_executor& executor) {
    return asio::use_service<ParkingMemory>(asio::query(executor, asio::execution::context)).pool_;
  }

 private:
  static constexpr size_t kBlocksPerChunk = 64;
  static constexpr size_t kLargestBlock = 512;
  void shutdown() override {}
  std::pmr::unsynchronized_pool_resource pool_;
};

// A quiet keep-alive connection, parked: nothing but its socket, its deadline and the handler
// to call when it ends, until its next request comes (a new stretch serves it) or the rest of
// the idle limit passes (it closes). It belongs to the wait on its socket.
void park(tcp::socket socket, ConnectionState& state, Served served) {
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
  Memory memory(&ParkingMemory::of(socket.get_executor()));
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
void serveFrom(tcp::socket socket, ConnectionState& state, Served served) {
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

void startServing(tcp::socket socket, ConnectionState& state) {
  // Begun on the connection's own thread, whose memory its serving then comes from.
  auto executor = socket.get_executor();
  asio::post(executor, [socket = std::move(socket), &state]() mutable {
    metrics::connectionOpened();
    serveFrom(std::move(socket), state, [](std::exception_ptr) { metrics::connectionClosed(); });
  });
}

asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionState& state) {
  // Ends when the server is done with the connection, rethrowing what ended it by a failure.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&state](auto handler, tcp::socket served) {
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        serveFrom(std::move(served), state,
                  [done](std::exception_ptr error) { std::move (*done)(error); });
      },
      asio::use_awaitable, std::move(socket));
}

void Server::run(const std::function<void()>& endWaits) {
  auto& impl = *impl_;
  asio::co_spawn(impl.acceptContext, impl.acceptLoop(impl.acceptor, impl.state), asio::detached);
  if (impl.metricsState) {
    asio::co_spawn(impl.acceptContext, impl.acceptLoop(impl.metricsAcceptor, *impl.metricsState),
                   asio::detached);
  }
  asio::co_spawn(impl.acceptContext, impl.trimLoop(), asio::detached);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<SizedThread> threads;
  for (auto& worker : impl.workers) {
    guards.push_back(asio::make_work_guard(*worker));
    threads.emplace_back(kServingStackBytes, [&context = *worker] { context.run(); });
  }

  asio::signal_set signals(impl.acceptContext, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    impl.state.stopping = true;
    if (impl.metricsState) impl.metricsState->stopping = true;
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    impl.metricsAcceptor.close(ignored);
    impl.trimTimer.cancel();
  });
  impl.acceptContext.run();

  // Requests in flight get a few seconds to finish; idle connections are simply dropped.
  const auto waitForRequests = [&](std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (impl.state.requestsInFlight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  waitForRequests(kShutdownGrace);
  // What the rest still wait for ends now, and they resume with a failure: their replies get
  // a moment more while the serving threads still run.
  if (endWaits) endWaits();
  waitForRequests(kLastRepliesGrace);
  guards.clear();
  for (auto& worker : impl.workers) worker->stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace qm::http
