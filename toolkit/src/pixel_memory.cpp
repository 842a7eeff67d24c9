#include "toolkit/pixel_memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace toolkit {

struct PixelMemory::Mapping {
  void* at = nullptr;
  size_t length = 0;
  ~Mapping() {
    if (at) munmap(at, length);
  }
};

namespace {

constexpr size_t kHuge = size_t(2) << 20;

// One thread faults in the memory made ahead, one mapping after another, below the UI's priority.
// The kernel maps each page as a write would, and leaves the content of pages already there as it
// is: the owner may write its picture meanwhile. Made once and never destroyed (a process may end
// while it works).
class Prefaulter {
 public:
  static void add(std::shared_ptr<PixelMemory::Mapping> mapping, void* start, size_t bytes) {
    static auto* const self = new Prefaulter;
    {
      const std::lock_guard lock(self->mutex_);
      self->queue_.push_back({std::move(mapping), start, bytes});
      if (!self->started_) {
        self->started_ = true;
        std::thread([] { self->_run(); }).detach();
      }
    }
    self->wake_.notify_one();
  }

 private:
  struct Job {
    std::shared_ptr<PixelMemory::Mapping> mapping;  // kept mapped while it is faulted in
    void* start;
    size_t bytes;
  };
  void _run() {
    setpriority(PRIO_PROCESS, 0, 10);  // this thread only (Linux)
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // A mapping no one holds any more is not worth faulting in. Kernels before 5.14 know no
      // such advice: the owner's first write faults the pages in then, as it always did.
      if (job.mapping.use_count() > 1) madvise(job.start, job.bytes, MADV_POPULATE_WRITE);
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool started_ = false;
};

}  // namespace

PixelMemory::PixelMemory(size_t bytes, bool ahead) : mapping_(std::make_shared<Mapping>()) {
  // Large pictures are mapped with room to start on a huge-page boundary; the kernel backs what
  // is advised so with huge pages where it can, and with ordinary ones otherwise. Small ones are
  // not worth a huge page each.
  const bool huge = bytes >= kHuge / 2;
  capacity_ = huge ? (bytes + kHuge - 1) / kHuge * kHuge : std::max<size_t>(bytes, 1);
  const size_t length = huge ? capacity_ + kHuge : capacity_;
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  mapping_->at = at;
  mapping_->length = length;
  if (!huge) {
    data_ = static_cast<unsigned char*>(at);
  } else {
    const auto start = (reinterpret_cast<uintptr_t>(at) + kHuge - 1) / kHuge * kHuge;
    data_ = reinterpret_cast<unsigned char*>(start);
    madvise(data_, capacity_, MADV_HUGEPAGE);
  }
  if (ahead) Prefaulter::add(mapping_, data_, capacity_);
}

PixelMemory::~PixelMemory() = default;

}  // namespace toolkit
