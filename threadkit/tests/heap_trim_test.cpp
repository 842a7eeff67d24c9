#include "threadkit/heap_trim.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Resident pages of [begin, end) (pages no longer mapped count as given back).
size_t residentPages(uintptr_t begin, uintptr_t end) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  begin &= ~(page - 1);
  size_t resident = 0;
  for (uintptr_t at = begin; at < end; at += page) {
    unsigned char in = 0;
    if (mincore(reinterpret_cast<void*>(at), page, &in) == 0 && (in & 1)) ++resident;
  }
  return resident;
}

// A camera's frames made and freed on a thread of its own, which then ends (as a link's worker
// does when the camera drops), behind a block that lives on: with the station's allocator
// settings its arena keeps them resident until a trim gives them back.
TEST(HeapTrim, MemoryFreedOnAnEndedThreadGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no glibc arenas";
#endif
  mallopt(M_ARENA_MAX, 1024);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  constexpr size_t kFrame = 300 << 10, kFrames = 120;  // 35 MB of small pictures
  uintptr_t begin = UINTPTR_MAX, end = 0;
  std::thread([&] {
    std::vector<char*> frames;
    for (size_t i = 0; i < kFrames; ++i) {
      char* p = static_cast<char*>(std::malloc(kFrame));
      std::memset(p, 1, kFrame);
      frames.push_back(p);
      begin = std::min(begin, uintptr_t(p));
      end = std::max(end, uintptr_t(p) + kFrame);
    }
    static char* kept = static_cast<char*>(std::malloc(kFrame));  // made after them, lives on
    std::memset(kept, 1, kFrame);
    for (char* p : frames) std::free(p);
  }).join();
  const size_t pages = (end - begin) / size_t(sysconf(_SC_PAGESIZE));
  ASSERT_GT(residentPages(begin, end), pages * 9 / 10) << "the freed frames should still be resident";

  const uint64_t asked = threadkit::heapTrimsAsked(), done = threadkit::heapTrimsDone();
  threadkit::trimHeapSoon();
  EXPECT_EQ(threadkit::heapTrimsAsked(), asked + 1);
  threadkit::waitHeapTrimAfter(done);
  EXPECT_LT(residentPages(begin, end), pages / 10);
}

}  // namespace
