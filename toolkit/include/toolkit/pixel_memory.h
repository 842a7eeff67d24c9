#pragma once
// Memory for whole pictures (a wall-sized frame is several MiB). Fresh memory costs a page fault
// per 4 KiB on its first write, tens of milliseconds for one such picture on a virtual machine;
// asked for in huge pages it faults once per 2 MiB, still milliseconds for each.
#include <cstddef>
#include <memory>

namespace toolkit {

class PixelMemory {
 public:
  // `ahead`: its pages are faulted in meanwhile on a thread of their own, so that the thread that
  // first writes a picture into it (the UI thread) finds them in place. Its content is untouched.
  explicit PixelMemory(size_t bytes, bool ahead = false);  // throws std::bad_alloc
  ~PixelMemory();
  PixelMemory(const PixelMemory&) = delete;
  PixelMemory& operator=(const PixelMemory&) = delete;

  unsigned char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

  struct Mapping;  // shared with the thread that faults it in, which may outlive this

 private:
  std::shared_ptr<Mapping> mapping_;
  unsigned char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace toolkit
