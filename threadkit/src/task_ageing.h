#pragma once
// Ageing of waiting tasks, apart from the pool so that it can be driven by any clock reading.
#include <vector>

#include "threadkit/tovo_thread_pool.h"

namespace threadkit {

inline constexpr auto kAgeingWait = std::chrono::seconds(5);

// Every task that has waited strictly longer than 5 s at `now` moves up one priority (at most to
// Highest) and counts as enqueued at `now`. Keeps `tasks` a heap.
void ageTasks(std::vector<TovoThreadPool::Task>& tasks, TovoThreadPool::Clock::time_point now);

}  // namespace threadkit
