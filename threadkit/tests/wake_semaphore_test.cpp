#include "threadkit/wake_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A release of n lets exactly n blocked waiters through, however many wait; counts given before
// anyone waits are kept.
TEST(WakeSemaphore, EachCountLetsOneWaiterThrough) {
  threadkit::WakeSemaphore semaphore{2};
  semaphore.acquire();
  semaphore.acquire();  // the initial counts: neither blocks

  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i)
    waiters.emplace_back([&] {
      semaphore.acquire();
      ++through;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(through.load(), 0) << "a waiter passed without a count";
  semaphore.release(3);
  ASSERT_TRUE(waitFor([&] { return through.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(through.load(), 3) << "a release let more waiters through than its counts";
  semaphore.release();
  semaphore.release();
  ASSERT_TRUE(waitFor([&] { return through.load() == 5; }));
  for (auto& t : waiters) t.join();
}

// Releases racing acquires from many threads lose no count: every acquire returns.
TEST(WakeSemaphore, RacingReleasesLoseNoCount) {
  threadkit::WakeSemaphore semaphore;
  constexpr int kProducers = 4, kConsumers = 8, kEach = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      for (int n = 0; n < kProducers * kEach / kConsumers; ++n) {
        semaphore.acquire();
        ++taken;
      }
    });
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int n = 0; n < kEach; n += 1 + p % 2) semaphore.release(1 + p % 2);  // single and double releases
    });
  ASSERT_TRUE(waitFor([&] { return taken.load() == kProducers * kEach; })) << taken.load();
  for (auto& t : threads) t.join();
}

}  // namespace
