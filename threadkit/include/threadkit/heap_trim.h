#pragma once
// Gives the allocator's free pages back to the system, on a thread of its own. Each thread that
// allocates gets an arena of its own (see host/allocator.cpp), and with the station's thresholds
// glibc never shrinks an arena other than the main one by itself: a camera's frames, decoder and
// buffers, freed when the camera went, stayed resident for good, and as cameras came back on
// other threads more arenas reached their own high-water marks.
#include <cstdint>

namespace threadkit {

// Asks for a trim and returns at once. Requests made while one is waiting share it; one made
// while a trim runs gets another after it (the memory it was made for may have come too late).
void trimHeapSoon();

// The trims asked for and finished so far, and a wait for the first trim finished after `count`.
uint64_t heapTrimsAsked();
uint64_t heapTrimsDone();
void waitHeapTrimAfter(uint64_t count);

}  // namespace threadkit
