// The HTTP front: asynchronous I/O on one io_context per usable CPU, one thread each.
// The listening socket accepts on its own context and hands each connection to the next
// worker in turn; a connection's requests run in order on its worker, connections run in
// parallel, and an idle keep-alive connection costs a coroutine frame and a small buffer.
// Limits: request head 64 KiB (431), body 64 MiB (413), idle keep-alive 60 s, malformed
// requests 400 and close, Transfer-Encoding other than chunked refused.
// SIGTERM/SIGINT: stop accepting, let requests in flight finish (up to 5 s), end what the
// rest wait for, give their replies a second, return.
// A client that hangs up while its request waits has the request's queued work dropped.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ground/status.h"

namespace qm::http {

// What the connections of one server share: the requests being answered, which a stop waits
// for, and whether the server is stopping, after which replies close their connections.
struct ConnectionState {
  std::atomic<int> requestsInFlight{0};
  std::atomic<bool> stopping{false};
};

// Serves one connected stream socket as the server serves every accepted connection: reads
// requests under the limits above, dispatches each and writes its reply, until the peer
// closes, idles out or is refused. Any connected stream socket will do, so tests and the
// fuzzer drive the real front over a socket pair.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionState& state);

// The address that a host name listens on, given what it resolves to (at least one address):
// its first IPv4 address when it has one, else its first address.
boost::asio::ip::tcp::endpoint listenEndpoint(
    std::span<const boost::asio::ip::tcp::endpoint> resolved);

class Server {
 public:
  Server();
  ~Server();
  // Resolves "host:port" (see listenEndpoint) and starts listening; the error text on failure.
  Status listen(const std::string& host, int64_t port);
  // Serves until SIGTERM or SIGINT, then gives the requests in flight a grace. Requests still
  // waiting after it wait for work done off the serving threads (hashing, writing), which
  // `endWaits` ends for good: each such request resumes with a failure and has a second more
  // to answer. Then the serving threads end. Nothing may resume a request after that.
  void run(const std::function<void()>& endWaits = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
