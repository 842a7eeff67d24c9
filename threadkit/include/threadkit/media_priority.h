#pragma once
// Media work (decoding a camera's stream, and whatever threads it starts) runs below the UI
// thread's priority: on a busy machine the UI keeps its cores and the wall drops frames instead.
#include <functional>

namespace threadkit {

// How much lower than the caller media threads run (nice steps).
constexpr int kMediaNiceSteps = 10;
// Finished media threads kept for the next runs: a page turn of the fullest wall (64 live tiles)
// finds a thread for every decoder it restarts.
constexpr int kMaxIdleMediaThreads = 64;

// Runs `work` on another thread, kMediaNiceSteps below the caller's priority, and waits for it;
// the caller's priority is untouched. An exception of `work` reaches the caller. Threads that
// `work` starts inherit the lower priority. The thread is kept for later runs at its priority
// (one at a time), named again as it was; at most kMaxIdleMediaThreads wait at any time.
void runAtMediaPriority(const std::function<void()>& work);

}  // namespace threadkit
