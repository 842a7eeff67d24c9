#pragma once
// The pause flags of a mode: a bit a channel (a negative channel sets or clears all of `all`,
// one above 15 none).
#include <atomic>
#include <cstdint>

#include "playback_types.h"

namespace deck_player {

// True when the flags changed.
inline bool SetPauseBits(std::atomic<int64_t>& value, bool paused, int channel, int64_t all) {
  int64_t old = value.load(), next;
  do {
    if (channel < 0)
      next = paused ? all : 0;
    else if (channel < kPlaybackChannels)
      next = paused ? (old | (int64_t{1} << channel)) : (old & ~(int64_t{1} << channel));
    else
      next = old;
  } while (!value.compare_exchange_weak(old, next));
  return old != next;
}

}  // namespace deck_player
