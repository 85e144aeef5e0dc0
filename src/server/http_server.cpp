#include "server/http_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "ground/cpu.h"
#include "server/router.h"

namespace qm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A buffer that grew for a large request is given back before the connection idles.
constexpr size_t kIdleBufferCapacity = 16 * 1024;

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

// Serializes a reply by hand: the front sets every header itself, so this avoids building a
// header container per request.
std::string serialize(const RoutedReply& routed, unsigned httpVersion, bool keepAlive,
                      bool headRequest) {
  const Reply& reply = routed.reply;
  std::string out;
  out.reserve(256 + (headRequest ? 0 : reply.body.size()));
  out.append(httpVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char number[24];
  auto end = std::to_chars(number, number + sizeof(number), reply.status).ptr;
  out.append(number, end);
  out.push_back(' ');
  out.append(reasonPhrase(reply.status));
  out.append("\r\n");
  if (routed.crossOrigin) {
    out.append(
        "Access-Control-Allow-Headers: *, Authorization\r\n"
        "Access-Control-Allow-Methods: *\r\n"
        "Access-Control-Allow-Origin: *\r\n");
  }
  if (!routed.location.empty()) {
    out.append("Location: ").append(routed.location).append("\r\n");
  }
  if (!reply.contentType.empty()) {
    out.append("Content-Type: ").append(reply.contentType).append("\r\n");
  }
  for (const auto& [name, value] : routed.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Date: ").append(httpDate()).append("\r\n");
  // A 304 has no body, and a length there would have to be that of the full representation.
  if (reply.status != 304) {
    out.append("Content-Length: ");
    end = std::to_chars(number, number + sizeof(number), reply.body.size()).ptr;
    out.append(number, end);
    out.append("\r\n");
  }
  if (httpVersion == 10 && keepAlive) out.append("Connection: keep-alive\r\n");
  if (httpVersion != 10 && !keepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!headRequest) out.append(reply.body);
  return out;
}

RoutedReply plainReply(unsigned status, std::string contentType, std::string body) {
  RoutedReply routed;
  routed.reply = Reply{status, std::move(contentType), std::move(body)};
  return routed;
}

// A request whose Transfer-Encoding does not end in chunked has no delimited body; reading
// on would take the body as the next request, so it is refused.
bool hasUndelimitedTransferEncoding(
    const beast::http::request_parser<beast::http::string_body>& parser) {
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
  size_t nextWorker = 0;

  asio::awaitable<void> acceptLoop();
};

Server::Server() : impl_(std::make_unique<Impl>()) {
  unsigned count = usableCpuCount();
  for (unsigned i = 0; i < count; ++i) {
    impl_->workers.push_back(std::make_unique<asio::io_context>(1));
  }
}

Server::~Server() = default;

Status Server::listen(const std::string& host, int64_t port) {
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
    tcp::resolver resolver(impl_->acceptContext);
    auto results = resolver.resolve(hostPart, portPart, ec);
    if (ec || results.empty()) {
      return Status::Error("listen tcp: lookup " + hostPart + ": " +
                           (ec ? ec.message() : std::string("no such host")));
    }
    endpoint = results.begin()->endpoint();
  }

  auto& acceptor = impl_->acceptor;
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

asio::awaitable<void> Server::Impl::acceptLoop() {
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
    asio::co_spawn(worker, serveConnection(std::move(socket), state), asio::detached);
  }
}

namespace {

asio::awaitable<void> writeAndMaybeClose(beast::tcp_stream& stream, std::string bytes) {
  boost::system::error_code ec;
  stream.expires_after(kIdleTimeout);
  co_await asio::async_write(stream, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionState& state) {
  namespace http = beast::http;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    stream.expires_after(kIdleTimeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && hasUndelimitedTransferEncoding(parser)) ec = http::error::bad_transfer_encoding;
    if (!ec && expectsContinue(parser.get())) {
      co_await writeAndMaybeClose(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!ec && !parser.is_done()) {
      stream.expires_after(kIdleTimeout);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }

    if (ec) {
      // A client that went away or idled out just loses its connection; anything else gets
      // one clear refusal before the connection closes.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == beast::error::timeout || ec == asio::error::connection_reset ||
          ec == asio::error::eof || ec == asio::error::operation_aborted) {
        break;
      }
      RoutedReply refusal;
      if (ec == http::error::header_limit) {
        refusal =
            plainReply(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        refusal = plainReply(413, "application/json; charset=utf-8",
                             "{\"error\":\"Request body too large\"}");
      } else {
        refusal = plainReply(400, "text/plain; charset=utf-8", "400 Bad Request");
      }
      co_await writeAndMaybeClose(stream, serialize(refusal, 11, false, false));
      break;
    }

    RawRequest request = parser.release();
    const bool keepAlive = request.keep_alive() && !state.stopping;
    const unsigned version = request.version();
    const bool head = request.method() == http::verb::head;

    state.requestsInFlight.fetch_add(1, std::memory_order_relaxed);
    RoutedReply routed = co_await dispatch(request);
    std::string bytes = serialize(routed, version, keepAlive, head);
    co_await writeAndMaybeClose(stream, std::move(bytes));
    state.requestsInFlight.fetch_sub(1, std::memory_order_relaxed);

    if (ec || !keepAlive) break;
    if (buffer.capacity() > kIdleBufferCapacity && buffer.size() == 0) buffer.shrink_to_fit();
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

void Server::run() {
  auto& impl = *impl_;
  asio::co_spawn(impl.acceptContext, impl.acceptLoop(), asio::detached);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& worker : impl.workers) {
    guards.push_back(asio::make_work_guard(*worker));
    threads.emplace_back([&context = *worker] { context.run(); });
  }

  asio::signal_set signals(impl.acceptContext, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    impl.state.stopping = true;
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
  impl.acceptContext.run();

  // Requests in flight get a few seconds to finish; idle connections are simply dropped.
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  while (impl.state.requestsInFlight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  guards.clear();
  for (auto& worker : impl.workers) worker->stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace qm::http
