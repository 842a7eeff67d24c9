#include "toolkit/pixel_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace toolkit {

namespace {
constexpr size_t kHuge = size_t(2) << 20;
}

PixelMemory::PixelMemory(size_t bytes) {
  // Large pictures are mapped with room to start on a huge-page boundary; the kernel backs what
  // is advised so with huge pages where it can, and with ordinary ones otherwise. Small ones are
  // not worth a huge page each.
  const bool huge = bytes >= kHuge / 2;
  capacity_ = huge ? (bytes + kHuge - 1) / kHuge * kHuge : std::max<size_t>(bytes, 1);
  mapped_ = huge ? capacity_ + kHuge : capacity_;
  map_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw std::bad_alloc();
  }
  if (!huge) {
    data_ = static_cast<unsigned char*>(map_);
    return;
  }
  const auto start = (reinterpret_cast<uintptr_t>(map_) + kHuge - 1) / kHuge * kHuge;
  data_ = reinterpret_cast<unsigned char*>(start);
  madvise(data_, capacity_, MADV_HUGEPAGE);
}

PixelMemory::~PixelMemory() {
  if (map_) munmap(map_, mapped_);
}

}  // namespace toolkit
