#include "server/http_server.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "ground/cpu.h"
#include "ground/thread.h"
#include "server/connection.h"
#include "server/serving_state.h"

namespace qm::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr auto kLastRepliesGrace = std::chrono::seconds(1);
// The body reader recurses once per nesting level, up to its limit of 10000 levels, on the
// serving thread: that takes under 1 MiB in an optimized build and up to 4 MiB under the
// sanitizers, whatever `ulimit -s` says. The stack is reserved, not committed: room to spare
// costs no memory.
constexpr size_t kServingStackBytes = 16 * 1024 * 1024;

}  // namespace

struct Server::Impl {
  std::vector<std::unique_ptr<asio::io_context>> servingContexts;
  asio::io_context acceptContext{1};
  tcp::acceptor acceptor{acceptContext};
  ServingState state;
  // The metrics listener, when there is one: small requests only.
  tcp::acceptor metricsAcceptor{acceptContext};
  std::unique_ptr<ServingState> metricsState;
  size_t nextServing = 0;
  asio::steady_timer trimTimer{acceptContext};

  Status listenOn(tcp::acceptor& acceptor, const std::string& host, int64_t port);
  asio::awaitable<void> acceptLoop(tcp::acceptor& from, ServingState& served);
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

Server::Server() : impl_(std::make_unique<Impl>()) {
  unsigned count = usableCpuCount();
  for (unsigned i = 0; i < count; ++i) {
    impl_->servingContexts.push_back(std::make_unique<asio::io_context>(1));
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
  impl_->metricsState = std::make_unique<ServingState>(limits, dispatcher);
  return impl_->listenOn(impl_->metricsAcceptor, host, port);
}

const ServingState& Server::apiState() const { return impl_->state; }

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

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor, ServingState& served) {
  for (;;) {
    asio::io_context& serving = *servingContexts[nextServing];
    nextServing = (nextServing + 1) % servingContexts.size();
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(serving, asio::redirect_error(asio::use_awaitable, ec));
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
  for (auto& serving : impl.servingContexts) {
    guards.push_back(asio::make_work_guard(*serving));
    threads.emplace_back(kServingStackBytes, [&context = *serving] { context.run(); });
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
  for (auto& serving : impl.servingContexts) serving->stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace qm::http
