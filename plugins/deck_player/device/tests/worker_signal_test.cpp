// The workers' wait point: a waiter wakes when the change it waits for is raised, however far its
// deadline; it never waits once its condition holds; a deadline alone ends a wait whose condition
// stays false.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "worker_signal.h"

namespace deck_player {
namespace {

TEST(WorkerSignal, RaiseWakesAWaiterWithAFarDeadline) {
  WorkerSignal signal;
  std::atomic<bool> stopped{false};
  std::atomic<bool> waiting{false};
  bool woke = false;
  std::thread worker([&] {
    waiting = true;
    woke = signal.WaitUntil(WorkerClock::now() + std::chrono::hours(1), [&] { return stopped.load(); });
  });
  while (!waiting.load()) std::this_thread::yield();
  stopped = true;
  signal.Raise();
  worker.join();  // hangs (the test times out) when the raise does not reach the waiter
  EXPECT_TRUE(woke);
}

TEST(WorkerSignal, ConditionAndDeadlineEndAWaitWithoutARaise) {
  WorkerSignal signal;
  EXPECT_TRUE(signal.WaitUntil(WorkerClock::now() + std::chrono::hours(1), [] { return true; }));
  EXPECT_FALSE(signal.WaitUntil(WorkerClock::now(), [] { return false; }));
  EXPECT_FALSE(signal.WaitFor(-5, [] { return false; }));
  EXPECT_FALSE(signal.WaitFor(1, [] { return false; }));
}

}  // namespace
}  // namespace deck_player
