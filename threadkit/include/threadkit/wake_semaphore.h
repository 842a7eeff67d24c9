#pragma once
// A counting semaphore whose release wakes at most as many waiters as the counts it adds. The
// standard one of this toolchain's library wakes every waiter on each release: a pool's idle
// workers all woke, spun, yielded and slept again for every task queued, each time taking a
// core from whatever ran there (the UI thread among them).
#include <semaphore.h>

#include <cstddef>

namespace threadkit {

class WakeSemaphore {
 public:
  explicit WakeSemaphore(unsigned initial = 0);
  ~WakeSemaphore();
  WakeSemaphore(const WakeSemaphore&) = delete;
  WakeSemaphore& operator=(const WakeSemaphore&) = delete;

  // Never blocks; safe from any thread.
  void release(std::ptrdiff_t count = 1);
  // Waits for a count and takes it.
  void acquire();

 private:
  sem_t sem_;
};

}  // namespace threadkit
