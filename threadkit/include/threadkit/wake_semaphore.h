#pragma once
// A counting semaphore whose release wakes at most as many waiters as the counts it adds, the
// thread that began to wait last first. The standard one of this toolchain's library wakes every
// waiter on each release: a pool's idle workers all woke, spun, yielded and slept again for every
// task queued, each time taking a core from whatever ran there (the UI thread among them). The
// system's semaphore wakes the longest waiter: a pool's tasks then went round all its workers,
// and each worker's first task made it an allocator arena and faulted in its stack, so that a
// pool that only ever ran a few tasks at once kept the memory of all its workers.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace threadkit {

class WakeSemaphore {
 public:
  explicit WakeSemaphore(unsigned initial = 0);
  WakeSemaphore(const WakeSemaphore&) = delete;
  WakeSemaphore& operator=(const WakeSemaphore&) = delete;

  // Never blocks; safe from any thread.
  void release(std::ptrdiff_t count = 1);
  // Waits for a count and takes it.
  void acquire();
  // The threads waiting now.
  size_t waiters() const;

 private:
  // The counts, the waiting threads (a stack of the slots they hold while they wait, the last to
  // wait on top) and a number that changes with every change, in one word, so that one
  // compare-and-swap moves them and a slot popped and pushed again meanwhile is told apart.
  std::atomic<uint64_t> state_;
};

}  // namespace threadkit
