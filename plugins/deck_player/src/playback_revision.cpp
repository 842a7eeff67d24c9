/*
 * Hands out playback revisions from one atomic counter shared by the whole process.
 */
#include "playback_revision.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace deck_player {
namespace {

std::atomic<uint64_t> gRevisionClock{0};

uint64_t NowMicroseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

uint64_t NextPlaybackRevision(uint64_t requested) {
  uint64_t last = gRevisionClock.load();
  if (requested > 0) {
    // A failed exchange reloads last, so the loop ends once the clock has reached requested and
    // never moves it back.
    while (last < requested && !gRevisionClock.compare_exchange_weak(last, requested)) {
    }
    return requested;
  }
  for (;;) {
    // Stays increasing when system time steps back: last 1000 and time 900 give 1001.
    const uint64_t next = std::max(last + 1, NowMicroseconds());
    if (gRevisionClock.compare_exchange_weak(last, next)) return next;
  }
}

}  // namespace deck_player
