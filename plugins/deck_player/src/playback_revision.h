#pragma once
// The process-wide playback revision clock: every start and stop gets a revision larger than any
// earlier one. Lock-free; any thread.
#include <cstdint>

namespace deck_player {

// A positive `requested` raises the clock to at least that value and is returned unchanged; zero
// returns the clock's next value (the larger of last + 1 and the current time in microseconds).
uint64_t NextPlaybackRevision(uint64_t requested);

}  // namespace deck_player
