// One connection, served: its requests read, dispatched and answered in order, until the peer
// closes, idles out or is refused. Between requests a quiet keep-alive connection parks: it
// gives up its coroutines, buffers and parser and waits holding only its socket and its place
// among its thread's deadlines (in its context's parking memory), so that idle connections
// cost next to nothing.
//
// Threads: a connection is served on the io_context of its socket, which runs on one thread
// (the deadlines of its connections are kept by one timer that only that thread's handlers
// touch). `state` is shared by all connections and must outlive them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/serving_state.h"

namespace qm::http {

// Serves one connected stream socket as the server serves every accepted connection, under
// `state.limits`; ends when the server is done with it, rethrowing what ended it by a failure.
// Any connected stream socket will do, so tests and the fuzzer drive the real front over a
// socket pair, with limits of their own.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ServingState& state);
// The same for a connection that nothing waits on, as the server serves those it accepts:
// serving begins on the socket's own thread, whose memory it then comes from.
void startServing(boost::asio::ip::tcp::socket socket, ServingState& state);

}  // namespace qm::http
