// The memory that request bodies may hold at once, shared by all connections of a server.
// A connection takes its body's share before it reads the body and keeps it until the handler
// is done with the body and with what it built from it. While a connection waits for its share
// it reads nothing, so TCP's flow control holds the sender back: large uploads take turns
// instead of being refused. Shares are granted in the order they were asked for; a share
// larger than the whole budget is granted once no other share is held, so every body gets its
// turn. Safe to use from any thread; a waiter resumes on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

namespace qm::http {

class BodyBudget {
 public:
  struct Core;

  // Holds a share; gives it back when it ends.
  class Grant {
   public:
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();
    uint64_t bytes() const { return bytes_; }

   private:
    friend struct Core;
    friend class BodyBudget;
    Grant(std::shared_ptr<Core> core, uint64_t bytes);
    void giveBack();

    std::shared_ptr<Core> core_;
    uint64_t bytes_ = 0;
  };

  explicit BodyBudget(uint64_t capacity);
  // Abandons the waits still queued.
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Waits until `bytes` can be held. Nothing when the budget is abandoned first.
  boost::asio::awaitable<std::optional<Grant>> acquire(uint64_t bytes);

  // For a server that stops: every queued wait and every later one ends with nothing. The
  // queued waiters are handed to their executors, so they end with them even when those no
  // longer run.
  void abandonWaiting();

  uint64_t capacity() const;
  uint64_t held() const;
  size_t waiting() const;

 private:
  std::shared_ptr<Core> core_;
};

// The budget of a server whose largest body is `largestBody`: an eighth of physical memory,
// at most 256 MiB, at least `largestBody`.
uint64_t defaultBodyBudget(uint64_t largestBody);

}  // namespace qm::http
