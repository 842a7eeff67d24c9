#pragma once
// Per-client serial work: tasks posted under one key run one at a time in posting order; keys
// with work take turns on four worker threads, so one client's backlog never holds up another.
// One executor per process, made on the first post, never destroyed.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "threadkit/wake_semaphore.h"

namespace deck_player {

class KeyedSerialExecutor {
 public:
  using Task = std::function<void()>;

  // Any thread. Throws std::system_error when the executor cannot be made; the caller answers
  // false then. Exceptions thrown by a task are swallowed; the key's next task still runs.
  static void Post(uint64_t key, Task task);

 private:
  KeyedSerialExecutor();
  void Enqueue(uint64_t key, Task task);
  void WorkerLoop();

  struct Entry {
    std::deque<Task> tasks;
    bool scheduled = false;
  };
  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::deque<uint64_t> ready_;
  // One count per key in ready_. A semaphore, not a condition variable: signalling one can wait
  // for a woken worker that has not got a core yet, and posts come from the UI thread.
  threadkit::WakeSemaphore readyCount_{0};
};

}  // namespace deck_player
