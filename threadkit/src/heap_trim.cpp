#include "threadkit/heap_trim.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace threadkit {

namespace {

class HeapTrimmer {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return;  // no thread to spare now: the memory waits for a later request
      }
    }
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

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_; });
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
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  std::thread thread_;
};

// Never destroyed: devices may still go while the process exits.
HeapTrimmer& trimmer() {
  static HeapTrimmer* instance = new HeapTrimmer;
  return *instance;
}

}  // namespace

void trimHeapSoon() { trimmer().request(); }
uint64_t heapTrimsAsked() { return trimmer().asked(); }
uint64_t heapTrimsDone() { return trimmer().done(); }
void waitHeapTrimAfter(uint64_t count) { trimmer().waitAfter(count); }

}  // namespace threadkit
