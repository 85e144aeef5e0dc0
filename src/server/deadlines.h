// The deadlines of what waits on the sockets of one io_context, kept by one timer for all of
// them rather than one timer per connection or per operation: giving a wait its deadline is a
// clock read and a store. The timer is due a little after the earliest deadline it has seen
// (kSlack, so that one walk of the list serves all deadlines that fall close together); when it
// fires it cancels what waits on each socket whose deadline has passed and sets itself for
// the next. A connection that sets a deadline earlier than that moves the timer, which under
// load is rare: new deadlines lie after the ones already set. A wait is thus cut no earlier
// than its deadline and at most kSlack after it.
//
// Threads: used only by the handlers of its context, which runs on one thread (a serving
// context, a test's, the fuzzer's); nothing here is locked. The context owns the service;
// each Entry is owned by whoever waits on its socket and unlinks itself when it goes.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>

namespace qm::http {

using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Deadlines final : public boost::asio::execution_context::service {
 public:
  using key_type = Deadlines;
  static inline boost::asio::execution_context::id id;

  explicit Deadlines(boost::asio::execution_context& context) : service(context) {}

  static constexpr Clock::duration kSlack = std::chrono::milliseconds(20);

  // The deadline of one socket's waits, linked into its context's list while it lives. The
  // socket must outlive it. Set and settled around every read and write, so kept inline.
  class Entry {
   public:
    explicit Entry(boost::asio::ip::tcp::socket& socket)
        : socket_(socket),
          deadlines_(boost::asio::use_service<Deadlines>(
              boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {
      deadlines_.link(*this);
    }
    ~Entry() { deadlines_.unlink(*this); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // What waits on the socket from now on is cancelled once `limit` passes.
    void expireAfter(Clock::duration limit) {
      due_ = Clock::now() + limit;
      expired_ = false;
      if (due_ + kSlack < deadlines_.timerDue_) {
        deadlines_.setTimer(due_ + kSlack, socket_.get_executor());
      }
    }
    // The wait has ended: takes the deadline off, and turns a cancellation by the deadline
    // into a timeout.
    void settle(ErrorCode& ec) {
      due_ = Clock::time_point::max();
      if (ec == boost::asio::error::operation_aborted && expired_) {
        ec = boost::beast::error::timeout;
      }
    }

   private:
    friend class Deadlines;
    boost::asio::ip::tcp::socket& socket_;
    Deadlines& deadlines_;
    Entry* previous_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point due_ = Clock::time_point::max();
    bool expired_ = false;
  };

 private:
  void shutdown() override;
  void link(Entry& entry);
  void unlink(Entry& entry);
  void setTimer(Clock::time_point due, const boost::asio::any_io_executor& executor);
  void sweep();

  Entry* first_ = nullptr;
  Clock::time_point timerDue_ = Clock::time_point::max();
  std::optional<boost::asio::steady_timer> timer_;
  bool shutDown_ = false;
};

// Linked and unlinked as each stretch of a connection starts and ends, so kept inline.
inline void Deadlines::link(Entry& entry) {
  entry.next_ = first_;
  if (first_ != nullptr) first_->previous_ = &entry;
  first_ = &entry;
}

inline void Deadlines::unlink(Entry& entry) {
  if (entry.previous_ != nullptr) entry.previous_->next_ = entry.next_;
  if (entry.next_ != nullptr) entry.next_->previous_ = entry.previous_;
  if (first_ == &entry) first_ = entry.next_;
  entry.previous_ = entry.next_ = nullptr;
  // With no socket left, the timer holds no wait either: a context runs out of work, and
  // returns from run(), once its connections are done.
  if (first_ == nullptr && timer_) {
    timerDue_ = Clock::time_point::max();
    timer_->cancel();
  }
}

}  // namespace qm::http
