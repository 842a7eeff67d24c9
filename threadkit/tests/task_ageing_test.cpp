/*
 * Checks how waiting tasks gain priority and how tasks compare in a heap. Enqueue times are set by
 * hand around one fixed time point, so nothing sleeps and the five-second limit can be hit
 * exactly.
 */
#include "task_ageing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Pool = TovoThreadPool;
using namespace std::chrono_literals;

Pool::Task task(const char* tag, Pool::Priority priority, Pool::Clock::time_point at) {
  return Pool::Task(std::make_shared<std::function<void()>>([] {}), priority, at, tag);
}

TEST(TaskAgeing, OnlyTasksWaitingLongerThanFiveSecondsMoveUp) {
  const auto now = Pool::Clock::now();
  std::vector<Pool::Task> heap = {
      task("waited 5.2 s", Pool::High, now - 5200ms), task("waited exactly 5 s", Pool::High, now - 5s),
      task("highest, old", Pool::Highest, now - 60s), task("lowest, old", Pool::Lowest, now - 30s),
      task("fresh", Pool::Normal, now - 1ms),
  };
  std::make_heap(heap.begin(), heap.end());
  threadkit::ageTasks(heap, now);
  // Raising a priority in place can break the heap order, and std::pop_heap needs a valid heap.
  ASSERT_TRUE(std::is_heap(heap.begin(), heap.end()));

  auto find = [&](const std::string& tag) {
    return *std::find_if(heap.begin(), heap.end(), [&](auto& t) { return t.tag == tag; });
  };
  EXPECT_EQ(find("waited 5.2 s").priority, Pool::Highest);
  // The wait restarts with the raise, so the next step up needs more than five further seconds.
  EXPECT_EQ(find("waited 5.2 s").enqueueTime, now);
  EXPECT_EQ(find("waited exactly 5 s").priority, Pool::High);
  EXPECT_EQ(find("waited exactly 5 s").enqueueTime, now - 5s);
  EXPECT_EQ(find("highest, old").priority, Pool::Highest);
  EXPECT_EQ(find("lowest, old").priority, Pool::Low);  // one step per pass, however long
  EXPECT_EQ(find("fresh").priority, Pool::Normal);

  EXPECT_EQ(heap.front().priority, Pool::Highest);
}

TEST(TaskOrder, PriorityThenAge) {
  const auto t = Pool::Clock::now();
  // Less means less urgent: b wins by priority although it was queued a second later.
  EXPECT_TRUE(task("a", Pool::High, t) < task("b", Pool::Highest, t + 1s));
  EXPECT_TRUE(task("later", Pool::High, t + 1ns) < task("earlier", Pool::High, t));
  // Equal tasks must not be less than each other: the standard heap functions need a strict weak
  // ordering.
  EXPECT_FALSE(task("x", Pool::High, t) < task("y", Pool::High, t));
  Pool::Task byDefault;
  EXPECT_EQ(byDefault.tag, "default_task");
  EXPECT_EQ(byDefault.priority, Pool::Highest);
  EXPECT_THROW((*byDefault.function)(), ThreadExit);
  EXPECT_STREQ(ThreadExit().what(), "Thread has exited");
}

}  // namespace
