// The HTTP server: the listener and its serving threads, one io_context per usable CPU, one
// thread each. The listening socket accepts on its own context and hands each connection to
// the next serving thread in turn (see connection.h for what serving a connection is); a
// connection's requests run in order on its thread, connections run in parallel.
// Limits (struct Limits, serving_state.h): request head 64 KiB (431), body 64 MiB (413),
// 60 s in which no byte moves while reading or writing (a transfer that keeps moving is never
// cut), malformed requests 400 and close, Transfer-Encoding other than chunked refused. After
// 413 and 431 the rest of the upload is read before the close. Bodies share one memory budget
// (BodyBudget). A client that hangs up while its request waits has the request's queued work
// dropped.
// SIGTERM/SIGINT: stop accepting, let requests in flight finish (up to 5 s), end what the
// rest wait for, give their replies a second, return.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ground/status.h"
#include "server/serving_state.h"

namespace qm::http {

// The address that a host name listens on, given what it resolves to (at least one address):
// its first IPv4 address when it has one, else its first address.
boost::asio::ip::tcp::endpoint listenEndpoint(
    std::span<const boost::asio::ip::tcp::endpoint> resolved);

// Made, told to listen and run on the main thread; run() returns once the server has stopped.
class Server {
 public:
  Server();
  ~Server();
  // Resolves "host:port" (see listenEndpoint) and starts listening; the error text on failure.
  Status listen(const std::string& host, int64_t port);
  // The same for the listener of the metrics and the readiness check, whose connections are
  // served as the API's, by `dispatcher`, with limits of their own. Optional; before run().
  Status listenMetrics(const std::string& host, int64_t port, Dispatcher dispatcher);
  // What the API's connections share (the metrics read its figures).
  const ServingState& apiState() const;
  // Serves until SIGTERM or SIGINT, then gives the requests in flight a grace. Requests still
  // waiting after it wait for work done off the serving threads (hashing, writing), which
  // `endWaits` ends for good: each such request resumes with a failure and has a second more
  // to answer. Then the serving threads end. Nothing may resume a request after that. Once a
  // second, after connections have parked, the memory they freed goes back to the system.
  void run(const std::function<void()>& endWaits = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
