#pragma once
// The one wait point of a device worker. A worker waits here for its condition (its run ended, a
// frame or a state it needs, a cancel) or for its pacing deadline, never in a sleep: whoever
// changes what a worker waits for raises the signal afterwards, so a stop reaches a waiting
// worker at once. Conditions are checked under the signal's own mutex: they read atomics or take
// only locks that nobody holds while raising.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace deck_player {

using WorkerClock = std::chrono::steady_clock;

class WorkerSignal {
 public:
  // Wakes every waiter; call after the change they wait for is visible.
  void Raise() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

  // Until `done()` holds (true) or `deadline` passes (false).
  template <typename Done>
  bool WaitUntil(WorkerClock::time_point deadline, Done done) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, done);
  }

  template <typename Done>
  bool WaitFor(int64_t ms, Done done) {
    return WaitUntil(WorkerClock::now() + std::chrono::milliseconds(ms), done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace deck_player
