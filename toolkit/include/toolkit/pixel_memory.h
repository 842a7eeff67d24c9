#pragma once
// Memory for whole pictures (a wall-sized frame is several MiB). Fresh memory costs a page fault
// per 4 KiB on its first write, tens of milliseconds for one such picture on a virtual machine;
// asked for in huge pages it faults once per 2 MiB.
#include <cstddef>

namespace toolkit {

class PixelMemory {
 public:
  explicit PixelMemory(size_t bytes);  // throws std::bad_alloc
  ~PixelMemory();
  PixelMemory(const PixelMemory&) = delete;
  PixelMemory& operator=(const PixelMemory&) = delete;

  unsigned char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  void* map_ = nullptr;
  size_t mapped_ = 0;
  unsigned char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace toolkit
