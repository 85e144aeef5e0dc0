// The body budget: shares in the order asked, waiting while the budget is spent, a share over
// the whole budget alone, abandoned waits, and shares that travel in handlers never run.
#include "server/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qm::http {
namespace {

namespace asio = boost::asio;
using Share = std::optional<BodyBudget::Grant>;

// Coroutines that ask the budget for shares and keep what they get until told to let go.
class Askers {
 public:
  Askers(asio::io_context& context, BodyBudget& budget) : context_(context), budget_(budget) {}

  // Starts asker `name` asking for `bytes`; it records its name when it has its answer.
  void ask(const std::string& name, uint64_t bytes) {
    shares_.emplace_back(name, std::nullopt);
    asio::co_spawn(context_, take(shares_.size() - 1, bytes), asio::detached);
  }
  void letGo(const std::string& name) {
    for (auto& [who, share] : shares_) {
      if (who == name) share.reset();
    }
  }
  bool holds(const std::string& name) const {
    for (const auto& [who, share] : shares_) {
      if (who == name) return share.has_value();
    }
    return false;
  }
  const std::vector<std::string>& answered() const { return answered_; }

 private:
  asio::awaitable<void> take(size_t index, uint64_t bytes) {
    Share share = co_await budget_.acquire(bytes);
    shares_[index].second = std::move(share);
    answered_.push_back(shares_[index].first);
  }

  asio::io_context& context_;
  BodyBudget& budget_;
  std::deque<std::pair<std::string, Share>> shares_;
  std::vector<std::string> answered_;
};

using Names = std::vector<std::string>;

TEST(BodyBudget, SharesAreGrantedInTheOrderAskedAsTheBudgetAllows) {
  asio::io_context context;
  BodyBudget budget(100);
  Askers askers(context, budget);
  askers.ask("a", 60);
  askers.ask("b", 50);  // over what is left: waits
  askers.ask("c", 10);  // would fit, but waits its turn behind b
  context.poll();
  EXPECT_EQ(askers.answered(), Names({"a"}));
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_EQ(budget.waiting(), 2u);

  askers.letGo("a");
  context.poll();
  EXPECT_EQ(askers.answered(), Names({"a", "b", "c"}));
  EXPECT_TRUE(askers.holds("b") && askers.holds("c"));
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_EQ(budget.waiting(), 0u);

  askers.letGo("b");
  askers.letGo("c");
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudget, AShareOverTheWholeBudgetIsGrantedAlone) {
  asio::io_context context;
  BodyBudget budget(100);
  Askers askers(context, budget);
  askers.ask("small", 10);
  askers.ask("huge", 150);
  askers.ask("after", 10);
  context.poll();
  EXPECT_EQ(askers.answered(), Names({"small"}));

  askers.letGo("small");
  context.poll();
  EXPECT_EQ(askers.answered(), Names({"small", "huge"}));
  EXPECT_EQ(budget.held(), 150u);

  askers.letGo("huge");
  context.poll();
  EXPECT_EQ(askers.answered(), Names({"small", "huge", "after"}));
  EXPECT_EQ(budget.held(), 10u);
}

TEST(BodyBudget, AbandonedWaitsAndLaterOnesEndWithNothing) {
  asio::io_context context;
  BodyBudget budget(100);
  Askers askers(context, budget);
  askers.ask("holder", 100);
  askers.ask("waiter", 1);
  context.poll();
  budget.abandonWaiting();
  askers.ask("late", 1);
  context.poll();
  EXPECT_EQ(askers.answered(), Names({"holder", "waiter", "late"}));
  EXPECT_TRUE(askers.holds("holder"));
  EXPECT_FALSE(askers.holds("waiter"));
  EXPECT_FALSE(askers.holds("late"));
  askers.letGo("holder");
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudget, AShareHandedToAContextThatNeverRunsItComesBack) {
  BodyBudget budget(100);
  asio::io_context holderContext;
  Askers holder(holderContext, budget);
  holder.ask("holder", 100);
  holderContext.poll();
  {
    auto waiterContext = std::make_unique<asio::io_context>();
    Askers waiter(*waiterContext, budget);
    waiter.ask("waiter", 50);
    waiterContext->poll();
    EXPECT_EQ(budget.waiting(), 1u);
    holder.letGo("holder");
    // The waiter's share is granted and posted to its context, which never runs again.
    EXPECT_EQ(budget.held(), 50u);
    waiterContext.reset();
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudget, ManyThreadsNeverHoldMoreThanTheBudget) {
  constexpr uint64_t kCapacity = 100;
  constexpr int kThreads = 4;
  constexpr int kAskersPerThread = 200;
  BodyBudget budget(kCapacity);
  std::atomic<uint64_t> holding{0};
  std::atomic<uint64_t> mostHeld{0};
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));

  auto asker = [&](uint64_t bytes) -> asio::awaitable<void> {
    Share share = co_await budget.acquire(bytes);
    const uint64_t now = holding += bytes;
    uint64_t most = mostHeld;
    while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
    }
    // Hold the share across a turn of the context, so that others wait meanwhile.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    holding -= bytes;
    share.reset();
    ++done;
  };
  std::mt19937 random(7);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kAskersPerThread; ++i) {
      asio::co_spawn(*contexts[t], asker(1 + random() % 60), asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(done, kThreads * kAskersPerThread);
  EXPECT_LE(mostHeld, kCapacity);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace qm::http
