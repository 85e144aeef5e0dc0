// The HTTP front as a client meets it: the input is sent as raw bytes over a connected socket
// pair to serveConnection(), the function the server runs for every accepted connection,
// with the real router, handlers and a real database behind it; then the client closes its
// sending side and reads until the server closes. Every input must end with the connection
// closed (not hanging, not throwing), and what came back must be a sequence of complete,
// well-formed replies with a known status, nothing after a reply that announced the close.
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/connection.h"

namespace {

namespace asio = boost::asio;
using qm::fuzz::check;
using qm::fuzz::fail;
using Client = asio::local::stream_protocol::socket;

asio::awaitable<void> send(Client& client, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A server that refused the request may have closed already; that is fine.
  client.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> receive(Client& client, std::string* out) {
  std::array<char, 16384> chunk;
  for (;;) {
    boost::system::error_code ec;
    const size_t count = co_await client.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    out->append(chunk.data(), count);
    if (ec) co_return;
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool knownStatus(int status) {
  switch (status) {
    case 100:
    case 200:
    case 301:
    case 304:
    case 307:
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 413:
    case 422:
    case 431:
    case 500:
      return true;
    default:
      return false;
  }
}

// Splits the output into replies and checks each. `mayHaveHead`: the input holds "HEAD", so
// a reply may announce a length without a body.
void checkReplies(std::string_view output, bool mayHaveHead) {
  bool closed = false;
  while (!output.empty()) {
    check(!closed, "bytes after a reply that closed the connection", output);
    check(startsWith(output, "HTTP/1.1 ") || startsWith(output, "HTTP/1.0 "), "not a status line",
          output);
    const bool http10 = output[7] == '0';
    const size_t headEnd = output.find("\r\n\r\n");
    check(headEnd != std::string_view::npos, "a reply head without its end", output);
    const std::string_view head = output.substr(0, headEnd + 2);
    output.remove_prefix(headEnd + 4);

    check(head.size() > 13 && head[12] == ' ', "a malformed status line", head);
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
      check(head[i] >= '0' && head[i] <= '9', "a malformed status code", head);
      status = status * 10 + (head[i] - '0');
    }
    check(knownStatus(status), "an unexpected status", head);

    long long contentLength = -1;
    bool closing = http10;
    size_t lineStart = head.find("\r\n") + 2;
    while (lineStart < head.size()) {
      const size_t lineEnd = head.find("\r\n", lineStart);
      const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      const size_t colon = line.find(": ");
      check(colon != std::string_view::npos && colon > 0, "a malformed header line", line);
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      for (char c : line) check(c != '\r' && c != '\n' && c != '\0', "a control in a header", line);
      if (equalsIgnoringCase(name, "content-length")) {
        check(contentLength < 0, "two Content-Length headers", head);
        contentLength = 0;
        for (char c : value) {
          check(c >= '0' && c <= '9', "a malformed Content-Length", head);
          contentLength = contentLength * 10 + (c - '0');
        }
      } else if (equalsIgnoringCase(name, "connection")) {
        if (equalsIgnoringCase(value, "close")) closing = true;
        if (equalsIgnoringCase(value, "keep-alive")) closing = false;
      }
    }
    if (status == 100) {
      check(contentLength < 0, "an interim reply with a body", head);
      continue;
    }
    if (status == 304) {
      // Not Modified has no body, so it announces no length.
      check(contentLength < 0, "a 304 with a Content-Length", head);
      closed = closing;
      continue;
    }
    check(contentLength >= 0, "a reply without Content-Length", head);
    // A reply to HEAD announces its length but carries no body; anything else carries it whole.
    const std::string_view rest = output.substr(std::min<size_t>(contentLength, output.size()));
    const bool wholeBody = static_cast<size_t>(contentLength) <= output.size() &&
                           (rest.empty() || startsWith(rest, "HTTP/1."));
    const bool noBody =
        (mayHaveHead || contentLength == 0) && (output.empty() || startsWith(output, "HTTP/1."));
    check(wholeBody || noBody, "a body shorter or longer than its Content-Length", head);
    if (wholeBody) {
      // Unexpected failures answer only with the internal-error reply.
      const std::string_view body = output.substr(0, contentLength);
      check(status != 500 || startsWith(body, "{\"error\":\"Something went wrong on our end."),
            "a 500 that is not the internal-error reply", body);
      output.remove_prefix(contentLength);
    }
    closed = closing;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  qm::fuzz::prepareServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context context(1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  int sockets[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0, "socketpair failed");
  asio::ip::tcp::socket serverSide(context);
  serverSide.assign(asio::ip::tcp::v4(), sockets[0]);
  Client client(context);
  client.assign(asio::local::stream_protocol(), sockets[1]);

  qm::http::ServingState state;
  bool served = false;
  std::string output;
  asio::co_spawn(context, qm::http::serveConnection(std::move(serverSide), state),
                 [&](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& thrown) {
                       fail("the connection ended by an exception", thrown.what());
                     }
                   }
                   served = true;
                 });
  asio::co_spawn(context, send(client, input), asio::detached);
  asio::co_spawn(context, receive(client, &output), asio::detached);
  context.restart();
  context.run();

  // FUZZ_SHOW_REPLIES=1 prints what came back, to look at what an input does.
  if (std::getenv("FUZZ_SHOW_REPLIES") != nullptr) {
    std::fprintf(stderr, "---- %zu bytes in, replies:\n%s\n", size, output.c_str());
  }
  check(served, "the connection was not served to its end");
  check(state.requestsInFlight.load() == 0, "a request was left counted in flight");
  checkReplies(output, input.find("HEAD") != std::string_view::npos);
  return 0;
}
