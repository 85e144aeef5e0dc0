#include "server/deadlines.h"

namespace qm::http {

void Deadlines::shutdown() {
  shutDown_ = true;
  timerDue_ = Clock::time_point::max();
  timer_.reset();
}

void Deadlines::setTimer(Clock::time_point due, const boost::asio::any_io_executor& executor) {
  if (shutDown_) return;
  if (!timer_) timer_.emplace(executor);
  timerDue_ = due;
  timer_->expires_at(due);  // a wait already set ends as cancelled, and does nothing
  timer_->async_wait([this](const ErrorCode& ec) {
    if (!ec) sweep();
  });
}

void Deadlines::sweep() {
  timerDue_ = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (Entry* entry = first_; entry != nullptr; entry = entry->next_) {
    if (entry->due_ <= now) {
      entry->due_ = Clock::time_point::max();
      entry->expired_ = true;
      ErrorCode ignored;
      entry->socket_.cancel(ignored);  // its handlers run later, not inside this walk
    } else if (entry->due_ < next) {
      next = entry->due_;
    }
  }
  if (next != Clock::time_point::max()) setTimer(next + kSlack, timer_->get_executor());
}

}  // namespace qm::http
