#pragma once

namespace host {

// Sets up the C library's allocator for a process of many threads. Call first thing in main,
// before any thread starts.
void tuneAllocator();

// Blocks of this size and larger are mapped on their own (and returned to the system when freed).
inline constexpr int kMapThreshold = 256 << 10;
// Free memory at the top of an arena beyond this goes back to the system at once.
inline constexpr int kTrimThreshold = 1 << 20;

}  // namespace host
