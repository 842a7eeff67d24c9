/*
 * Ages the pool's waiting tasks in place, then rebuilds their heap.
 */
#include "task_ageing.h"

#include <algorithm>

namespace threadkit {

void ageTasks(std::vector<TovoThreadPool::Task>& tasks, TovoThreadPool::Clock::time_point now) {
  for (auto& task : tasks) {
    if (now - task.enqueueTime > kAgeingWait) {
      task.priority =
          static_cast<TovoThreadPool::Priority>(std::min<int32_t>(task.priority + 1, TovoThreadPool::Highest));
      task.enqueueTime = now;
    }
  }
  // Changed priorities and times break the order the pool's push_heap and pop_heap need.
  std::make_heap(tasks.begin(), tasks.end());
}

}  // namespace threadkit
