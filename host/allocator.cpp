#include "allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace host {

void tuneAllocator() {
  // glibc makes at most 8 arenas per core (of the affinity mask), then threads share them and
  // their locks, the main arena too. With live video the station runs about a hundred threads
  // (decoders, compositor, pool, links): the UI thread's new/delete then waited for an arena a
  // lowered decoder held while it had lost its core. Arenas are only made as threads first
  // allocate, and an exited thread's arena goes to the next one, so a high ceiling costs nothing
  // until threads need it. A ceiling the user set through the environment stays.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.arena_max")) return;
  mallopt(M_ARENA_MAX, 1024);
}

}  // namespace host
