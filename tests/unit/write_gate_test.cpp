#include "storage/sqlite/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qm::storage::sqlite {
namespace {

using namespace std::chrono_literals;

void waitUntilWaiting(const WriteGate& gate, size_t writers) {
  while (gate.waiting() < writers) std::this_thread::yield();
}

// A writer that releases the gate and asks for it again at once goes behind the writers that
// were waiting: with a thread that writes in a loop, the others would otherwise wait for as
// long as it goes on and then fail for want of the gate.
TEST(WriteGate, WritersTakeTheGateInTheOrderTheyAsked) {
  WriteGate gate(60s);
  ASSERT_TRUE(gate.acquire());
  constexpr int kWaiters = 3;
  std::vector<int> order;  // written only by the holder of the gate
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&gate, &order, i] {
      ASSERT_TRUE(gate.acquire());
      order.push_back(i);
      gate.release();
    });
    waitUntilWaiting(gate, i + 1);
  }
  gate.release();
  ASSERT_TRUE(gate.acquire());  // at once, as a writer in a loop would
  order.push_back(kWaiters);
  gate.release();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, kWaiters}));
}

// A writer whose patience ran out is no longer in the queue: the gate is never handed to it.
TEST(WriteGate, AWriterOutOfPatienceLeavesTheQueue) {
  WriteGate gate(50ms);
  ASSERT_TRUE(gate.acquire());
  std::thread impatient([&gate] { EXPECT_FALSE(gate.acquire()); });
  impatient.join();
  EXPECT_EQ(gate.waiting(), 0u);
  gate.release();
  ASSERT_TRUE(gate.acquire());  // free, not handed to the writer that left
  gate.release();
}

}  // namespace
}  // namespace qm::storage::sqlite
