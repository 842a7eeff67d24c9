#pragma once

namespace host {

// Sets up the C library's allocator for a process of many threads. Call first thing in main,
// before any thread starts.
void tuneAllocator();

}  // namespace host
