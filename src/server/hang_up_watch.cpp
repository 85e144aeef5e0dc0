#include "server/hang_up_watch.h"

#include <poll.h>

namespace qm::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Peer closed or reset, even with unread bytes still queued before the end.
bool peerHasHungUp(tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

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

}  // namespace qm::http
