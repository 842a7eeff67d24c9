#include "threadkit/heap_trim.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace threadkit {

namespace {

class HeapTrimmer {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    pending_ = true;
    ++asked_;
    wake_.notify_all();
  }

  uint64_t asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  uint64_t done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void waitAfter(uint64_t count) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return done_ > count; });
  }

  ~HeapTrimmer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ || stop_; });
      if (stop_) return;
      pending_ = false;
      lock.unlock();
      // Every arena in turn, each under its own lock only: threads allocating meanwhile wait
      // for their arena at most for the time it takes to walk that arena's free lists.
      malloc_trim(0);
      lock.lock();
      ++done_;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stop_ = false;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  std::thread thread_;
};

HeapTrimmer& trimmer() {
  static HeapTrimmer instance;
  return instance;
}

}  // namespace

void trimHeapSoon() { trimmer().request(); }
uint64_t heapTrimsAsked() { return trimmer().asked(); }
uint64_t heapTrimsDone() { return trimmer().done(); }
void waitHeapTrimAfter(uint64_t count) { trimmer().waitAfter(count); }

}  // namespace threadkit
