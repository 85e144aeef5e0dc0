// The HTTP front: asynchronous I/O on one io_context per usable CPU, one thread each.
// The listening socket accepts on its own context and hands each connection to the next
// worker in turn; a connection's requests run in order on its worker, connections run in
// parallel, and an idle keep-alive connection costs a coroutine frame and a small buffer.
// Limits: request head 64 KiB (431), body 64 MiB (413), idle keep-alive 60 s, malformed
// requests 400 and close, Transfer-Encoding other than chunked refused.
// SIGTERM/SIGINT: stop accepting, let requests in flight finish (up to 5 s), return.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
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

class Server {
 public:
  Server();
  ~Server();
  // Resolves "host:port" and starts listening; the error text on failure.
  Status listen(const std::string& host, int64_t port);
  // Serves until SIGTERM or SIGINT.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
