#include "software_rasterizer.h"

#include <cstdlib>

namespace host {

void tuneSoftwareRasterizer() {
  // llvmpipe (Mesa 22) hands each scene to its rasteriser threads with a fence. A rasteriser
  // thread signals it by counting itself in under the fence's lock and unlocking after; the thread
  // that draws looks at the count without the lock when it starts its next scene, and frees the
  // fence as soon as the count is full. A signalling thread that lost its core between the count
  // and the unlock then unlocks a lock inside freed memory: a zero written into the heap. With
  // the allocator's fast lists off (see tuneAllocator) that word is a free list's link, and glibc
  // ended the compositor's graphics thread with "unsorted double linked list corrupted" some half
  // an hour into a soak. Drawn on the drawing thread alone, a fence has no second thread.
  // A GPU's driver does not read the setting.
  setenv("LP_NUM_THREADS", "0", 0);
}

}  // namespace host
