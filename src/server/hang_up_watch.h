// Notices a client that hangs up while its request is being answered, so that work queued
// for the request (a password hash) is dropped instead of done for nobody. Only a request that
// waits for something arms it: one answered without suspending costs a post and no syscall.
// The watch belongs to one connection and is used on its serving thread only; it is shared
// (shared_ptr) with the wait it may have set on the socket, which can outlive the request.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>

namespace qm::http {

struct HangUpWatch {
  boost::asio::cancellation_signal hungUp;  // bound to the coroutine that serves the connection
  boost::asio::ip::tcp::socket* socket = nullptr;  // set while a request is being answered
  uint64_t request = 0;                            // the request being answered, counting from 1
  uint64_t armedFor = 0;  // the request a wait on the socket was started for
};

// Emits `hungUp` at once if the peer of the request numbered `request` has closed or reset;
// else, unless that request has been answered meanwhile, waits on the socket for it to.
void armHangUpWatch(const std::shared_ptr<HangUpWatch>& watch, uint64_t request);

// Watches for the client to hang up while one request is answered: from the moment the
// request first waits (a post runs then, unless the request has been answered by then) until
// it is answered. Set up inline around every request.
class WatchWhileAnswering {
 public:
  WatchWhileAnswering(const std::shared_ptr<HangUpWatch>& watch,
                      boost::asio::ip::tcp::socket& socket)
      : watch_(*watch) {
    const uint64_t number = ++watch->request;
    watch->socket = &socket;
    boost::asio::post(socket.get_executor(), [watch, number] { armHangUpWatch(watch, number); });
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

}  // namespace qm::http
