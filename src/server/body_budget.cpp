#include "server/body_budget.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace qm::http {

namespace asio = boost::asio;

using Resume = asio::any_completion_handler<void(std::optional<BodyBudget::Grant>)>;

struct BodyBudget::Core : std::enable_shared_from_this<Core> {
  struct Waiter {
    uint64_t bytes;
    // The waiter's own, counting the wait as work on it, as asio's own operations do.
    asio::any_io_executor executor;
    Resume resume;
  };

  explicit Core(uint64_t capacity) : capacity(capacity) {}

  // Whether `bytes` more may be held now; a share over the whole budget fits an empty one.
  bool fits(uint64_t bytes) const {
    return held == 0 || (held <= capacity && bytes <= capacity - held);
  }

  // Resumes a waiter on its own executor, never inline, with its share or with nothing. The
  // share travels inside the posted function, so it is given back even if that never runs.
  static void resume(Waiter waiter, std::optional<Grant> grant) {
    asio::post(waiter.executor,
               [resume = std::move(waiter.resume), grant = std::move(grant)]() mutable {
                 std::move(resume)(std::move(grant));
               });
  }

  void giveBack(uint64_t bytes) {
    std::vector<Waiter> granted;
    {
      std::lock_guard lock(mutex);
      held -= bytes;
      while (!abandoned && !waiters.empty() && fits(waiters.front().bytes)) {
        held += waiters.front().bytes;
        granted.push_back(std::move(waiters.front()));
        waiters.pop_front();
      }
    }
    for (Waiter& waiter : granted) {
      const uint64_t bytes = waiter.bytes;
      resume(std::move(waiter), Grant(shared_from_this(), bytes));
    }
  }

  const uint64_t capacity;
  mutable std::mutex mutex;
  uint64_t held = 0;
  std::deque<Waiter> waiters;
  bool abandoned = false;
};

BodyBudget::Grant::Grant(std::shared_ptr<Core> core, uint64_t bytes)
    : core_(std::move(core)), bytes_(bytes) {}

BodyBudget::Grant::Grant(Grant&& other) noexcept
    : core_(std::move(other.core_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    giveBack();
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Grant::~Grant() { giveBack(); }

void BodyBudget::Grant::giveBack() {
  if (core_) core_->giveBack(bytes_);
  core_.reset();
  bytes_ = 0;
}

BodyBudget::BodyBudget(uint64_t capacity) : core_(std::make_shared<Core>(capacity)) {}

BodyBudget::~BodyBudget() { abandonWaiting(); }

asio::awaitable<std::optional<BodyBudget::Grant>> BodyBudget::acquire(uint64_t bytes) {
  std::shared_ptr<Core> core = core_;
  {
    std::lock_guard lock(core->mutex);
    if (core->abandoned) co_return std::nullopt;
    if (core->waiters.empty() && core->fits(bytes)) {
      core->held += bytes;
      co_return Grant(core, bytes);
    }
  }
  // Named, not a temporary inside the co_await expression: GCC destroys such temporaries
  // twice, and this one holds a reference to the core.
  auto enqueue = [core, bytes](auto handler) {
    Core::Waiter waiter{bytes,
                        asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked),
                        Resume(std::move(handler))};
    std::unique_lock lock(core->mutex);
    // Shares may have come back since the first look.
    if (core->abandoned) {
      lock.unlock();
      Core::resume(std::move(waiter), std::nullopt);
    } else if (core->waiters.empty() && core->fits(bytes)) {
      core->held += bytes;
      lock.unlock();
      Core::resume(std::move(waiter), Grant(core, bytes));
    } else {
      core->waiters.push_back(std::move(waiter));
    }
  };
  std::optional<Grant> grant =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Grant>)>(
          enqueue, asio::use_awaitable);
  co_return grant;
}

void BodyBudget::abandonWaiting() {
  std::deque<Core::Waiter> abandoned;
  {
    std::lock_guard lock(core_->mutex);
    core_->abandoned = true;
    abandoned.swap(core_->waiters);
  }
  for (Core::Waiter& waiter : abandoned) Core::resume(std::move(waiter), std::nullopt);
}

uint64_t BodyBudget::capacity() const { return core_->capacity; }

uint64_t BodyBudget::held() const {
  std::lock_guard lock(core_->mutex);
  return core_->held;
}

size_t BodyBudget::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

uint64_t defaultBodyBudget(uint64_t largestBody) {
  constexpr uint64_t kMost = 256ull * 1024 * 1024;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  uint64_t budget = kMost;
  if (pages > 0 && pageSize > 0) {
    budget = std::min(kMost, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 8);
  }
  return std::max(budget, largestBody);
}

}  // namespace qm::http
