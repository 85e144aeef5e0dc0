// A client connection to the server under test (or to the front under test over a socket
// pair), driven by blocking socket calls byte by byte
// where a test needs it: pieces sent with pauses between them, a slow reader, the end of
// sending announced. For the front's own behaviour (limits, refusals, closes), where a ready
// HTTP client would hide what the server does on the wire. One thread uses it at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::test {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; connected() says whether that worked. `receiveBuffer` > 0
  // shrinks the client's receiving side, so that a slow reader holds the server's writes back.
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Takes over a socket connected already (one end of a socket pair, say); closes it when it
  // goes.
  struct Connected {
    int fd;
  };
  explicit RawClient(Connected connected) : fd_(connected.fd) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`, `piece` bytes at a time with `pause` between pieces; false when the
  // server stopped taking them.
  bool send(std::string_view bytes, size_t piece = 1 << 30,
            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    while (!bytes.empty()) {
      std::string_view part = bytes.substr(0, piece);
      bytes.remove_prefix(part.size());
      while (!part.empty()) {
        const ssize_t n = ::send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        part.remove_prefix(static_cast<size_t>(n));
      }
      if (!bytes.empty()) std::this_thread::sleep_for(pause);
    }
    return true;
  }
  // Tells the server that nothing more comes.
  void finishSending() { shutdown(fd_, SHUT_WR); }

  // Reads until the server closes the connection or `timeout` passes (*closed says which), at
  // most `piece` bytes per `pause`.
  std::string receive(std::chrono::milliseconds timeout, bool* closed, size_t piece = 1 << 16,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    return receiveWith(timeout, closed, piece, [&](size_t) { std::this_thread::sleep_for(pause); });
  }

  // The same, 8 KiB every 125 ms (64 KiB/s) while `slow` holds and as fast as the bytes come
  // after; `started` is set once the first bytes are in.
  std::string receivePaced(std::chrono::milliseconds timeout, bool* closed,
                           const std::atomic<bool>& slow, std::promise<void>* started) {
    return receiveWith(timeout, closed, 8 * 1024, [&](size_t total) {
      if (total > 0 && started != nullptr) {
        started->set_value();
        started = nullptr;
      }
      if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(125));
    });
  }

  // The first bytes that come within `timeout` (empty when none do).
  std::string receiveSome(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::vector<char> chunk(1 << 16);
    const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
    return n > 0 ? std::string(chunk.data(), static_cast<size_t>(n)) : std::string();
  }

 private:
  // Reads until the server closes or `timeout` passes, at most `piece` bytes at once, calling
  // `afterPiece` with the bytes received so far after each piece.
  std::string receiveWith(std::chrono::milliseconds timeout, bool* closed, size_t piece,
                          const std::function<void(size_t)>& afterPiece) {
    using Clock = std::chrono::steady_clock;
    std::string received;
    std::vector<char> chunk(piece);
    *closed = false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return received;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return received;
      const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        *closed = true;
        return received;
      }
      received.append(chunk.data(), static_cast<size_t>(n));
      afterPiece(received.size());
    }
  }

  int fd_ = -1;
};

}  // namespace qm::test
