#include "allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// Whether the user set this glibc malloc tunable through the environment.
bool tunedByUser(const char* name) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::strstr(tunables, name);
}

}  // namespace

void tuneAllocator() {
  // glibc makes at most 8 arenas per core (of the affinity mask), then threads share them and
  // their locks, the main arena too. With live video the station runs about a hundred threads
  // (decoders, compositor, pool, links): the UI thread's new/delete then waited for an arena a
  // lowered decoder held while it had lost its core. Arenas are only made as threads first
  // allocate, and an exited thread's arena goes to the next one, so a high ceiling costs nothing
  // until threads need it. A ceiling the user set through the environment stays.
  if (!tunedByUser("glibc.malloc.arena_max")) mallopt(M_ARENA_MAX, 1024);
  // Memory freed at the top of a heap is given back to the system beyond the trim threshold, and
  // blocks above the mmap threshold are mapped and unmapped one by one. The live wall frees and
  // makes again frame buffers, decoders and devices as its tiles change, and a page first touched
  // again costs a fault (about 11 us each on the virtual machines the station runs on; a frame
  // buffer is thousands of pages), while giving memory back takes the process's memory map lock
  // that every other thread's faults wait for. glibc raises both thresholds itself once it has
  // unmapped a large block, up to these values: they are set from the start (which also keeps
  // them from moving).
  if (!tunedByUser("glibc.malloc.mmap_threshold") && !tunedByUser("glibc.malloc.trim_threshold")) {
    constexpr int kMmapThreshold = 32 << 20;  // the most glibc takes (half a thread heap)
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
  }
}

}  // namespace host
