#include "threadkit/wake_semaphore.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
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

// Each count goes to the thread that began to wait last: the threads that wait longest stay
// asleep, and the few that do the work keep their memory warm.
TEST(WakeSemaphore, TheLastToWaitGoesFirst) {
  threadkit::WakeSemaphore semaphore;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      semaphore.acquire();
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(waitFor([&] { return semaphore.waiters() == size_t(i + 1); }));
  }
  for (size_t through = 1; through <= 4; ++through) {
    semaphore.release();
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mutex);
      return order.size() == through;
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(semaphore.waiters(), 0u);
  for (auto& t : waiters) t.join();
}

// The allocator's arenas: a thread gets one with its first allocation.
int arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++count;
  std::free(text);
  return count;
}

// A thread that only waits allocates nothing: a pool's idle workers would each make an arena.
TEST(WakeSemaphore, WaitingTakesNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  threadkit::WakeSemaphore semaphore;
  std::vector<std::thread> waiters;
  waiters.reserve(8);
  const int before = arenas();
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { semaphore.acquire(); });
  ASSERT_TRUE(waitFor([&] { return semaphore.waiters() == 8; }));
  EXPECT_EQ(arenas(), before);
  semaphore.release(8);
  for (auto& t : waiters) t.join();
}

}  // namespace
