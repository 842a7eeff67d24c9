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
  // Blocks from the mmap threshold up are mapped on their own and go back to the system when
  // freed; smaller ones come from the thread's arena and stay with it. With a threshold high
  // enough to keep pictures in the arenas (glibc itself raises it, up to 32 MB, to each large
  // block it unmaps), the pictures, decoders and textures of cameras that drop and come back were
  // made again inside the arenas of the hundred-odd threads, where they fragmented and stayed
  // resident: over a soak the freed memory the process kept grew by about a gigabyte an hour while
  // the memory in use stayed flat. Blocks that large are made a few times a second at most
  // (decoded pictures come from pools), so mapping them afresh costs little; the small blocks that
  // come and go with every frame stay in the arenas. A fixed threshold also stops glibc moving it.
  // Memory freed at a heap's top is kept up to the trim threshold, so that small blocks made again
  // do not fault their pages in afresh. Each arena keeps its own top, and a heap trim does not
  // touch the tops of any but the main arena: with a hundred-odd arenas a top of up to 8 MB each
  // added some 40-60 MB of resident memory in the first half hour of a soak; 1 MB bounds that and
  // cost no measurable processor time there.
  if (!tunedByUser("glibc.malloc.mmap_threshold") && !tunedByUser("glibc.malloc.trim_threshold")) {
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
  // Blocks up to 128 bytes that a thread frees beyond what its own cache keeps go onto its
  // arena's fast lists, where nothing merges them; a heap trim merges them into the arena's top,
  // and glibc trims the top of an arena other than the main one only when a later free in that
  // arena reaches it, which for the arena of a thread that has ended never comes. The compositor's
  // graphics thread (the shader compiler's many small blocks) and the driver's cache writer left
  // 30-40 MB resident that way after some sign-outs, for good. Without the fast lists such blocks
  // are merged as they are freed, and an arena's top goes back once it passes the trim threshold.
  // The per-thread cache in front still serves the blocks a thread frees and makes again.
  if (!tunedByUser("glibc.malloc.mxfast")) mallopt(M_MXFAST, 0);
}

}  // namespace host
