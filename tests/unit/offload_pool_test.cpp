// The offload pool: its two ways of dropping work that has not begun: a caller whose
// cancellation slot is signalled (its client went away), and a pool that stops. Work in
// progress always finishes. A caller that left resumes with operation_aborted, one that the
// stop dropped with shut_down (it is still there, and answers its request). And a pool whose
// threads run at a lowered priority.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ground/offload.h"

namespace qm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// "aborted", "stopped", "ran", or the text of another failure: how one awaited job ended.
using Outcome = std::string;

asio::awaitable<void> awaitJob(OffloadPool& pool, std::atomic<int>& ran,
                               const std::shared_future<void>& release, Outcome* outcome) {
  try {
    co_await pool.run([&ran, &release] {
      ++ran;
      release.wait();
    });
    *outcome = "ran";
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) {
      *outcome = "aborted";
    } else if (failure.code() == asio::error::shut_down) {
      *outcome = "stopped";
    } else {
      *outcome = failure.what();
    }
  }
}

void waitUntil(const std::atomic<int>& value, int expected) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (value.load() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// One pool thread, held by a first job until `release` is set; the io_context runs on a
// thread of its own.
class OffloadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!released_) releaser_.set_value();
    pool_.stop();  // before the context goes: the pool may still signal it
    guard_.reset();
    if (runner_.joinable()) runner_.join();
  }
  void startContext() {
    runner_ = std::thread([this] { io_.run(); });
  }
  void release() {
    releaser_.set_value();
    released_ = true;
  }

  OffloadPool pool_{1};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::promise<void> releaser_;
  std::shared_future<void> released = releaser_.get_future().share();
  bool released_ = false;
  std::atomic<int> ran_{0};
  std::thread runner_;
};

TEST_F(OffloadPoolTest, SignalledCallerHasItsQueuedJobDroppedButNotTheJobInProgress) {
  asio::cancellation_signal first, second;
  Outcome firstOutcome, secondOutcome;
  asio::co_spawn(io_, awaitJob(pool_, ran_, released, &firstOutcome),
                 asio::bind_cancellation_slot(first.slot(), asio::detached));
  startContext();
  waitUntil(ran_, 1);  // the first job holds the only thread
  asio::post(io_, [&] {
    asio::co_spawn(io_, awaitJob(pool_, ran_, released, &secondOutcome),
                   asio::bind_cancellation_slot(second.slot(), asio::detached));
  });
  std::promise<void> signalled;
  asio::post(io_, [&] {  // after the second job has been queued
    first.emit(asio::cancellation_type::terminal);
    second.emit(asio::cancellation_type::terminal);
    signalled.set_value();
  });
  signalled.get_future().wait();
  release();
  pool_.stop();
  guard_.reset();
  runner_.join();
  EXPECT_EQ(firstOutcome, "ran");
  EXPECT_EQ(secondOutcome, "aborted");
  EXPECT_EQ(ran_.load(), 1);
}

TEST_F(OffloadPoolTest, StopDropsQueuedJobsFinishesTheOneInProgressAndRefusesLaterOnes) {
  constexpr int kQueued = 5;
  Outcome outcomes[kQueued + 2];
  for (int i = 0; i < kQueued + 1; ++i) {
    asio::co_spawn(io_, awaitJob(pool_, ran_, released, &outcomes[i]), asio::detached);
  }
  startContext();
  waitUntil(ran_, 1);
  std::thread stopper([this] { pool_.stop(); });
  // stop() has begun, so the queued jobs can no longer start; it waits for the one in progress.
  for (int look = 0; !pool_.stopping() && look < 10000; ++look) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(pool_.stopping());
  release();
  stopper.join();
  // Submitted after the stop: refused without running.
  asio::co_spawn(io_, awaitJob(pool_, ran_, released, &outcomes[kQueued + 1]), asio::detached);
  guard_.reset();
  runner_.join();

  EXPECT_EQ(outcomes[0], "ran");
  for (int i = 1; i < kQueued + 2; ++i) EXPECT_EQ(outcomes[i], "stopped") << i;
  EXPECT_EQ(ran_.load(), 1);
}

// A pool made with a lowered priority lowers every one of its threads, and only those.
TEST(OffloadPoolPriority, LowersEachOfItsThreadsAndNoOther) {
  constexpr unsigned kThreads = 3;
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  OffloadPool pool(kThreads, 5);
  asio::io_context io;
  std::vector<std::pair<pid_t, int>> seen;
  // Jobs held until all have started, so that each runs on a thread of its own.
  std::latch together(kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          seen.push_back(co_await pool.run([&together] {
            together.arrive_and_wait();
            return std::pair{gettid(), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
          }));
        },
        asio::detached);
  }
  io.run();
  ASSERT_EQ(seen.size(), kThreads);
  std::set<pid_t> threads;
  for (const auto& [thread, nice] : seen) {
    threads.insert(thread);
    EXPECT_EQ(nice, std::min(19, before + 5));
  }
  EXPECT_EQ(threads.size(), kThreads);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

}  // namespace
}  // namespace qm
