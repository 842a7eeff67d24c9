#pragma once
// Paces frames taken from a faster render loop against a schedule of due times, one every
// 1/framesPerSecond. Measuring from the last frame taken instead would lose frames to the phase of
// the render loop: asked for 15 from passes 33 ms apart, the pass 66.6 ms on falls a hair short of
// "66.7 ms since the last one" and only every third pass would go. A pass may come up to a quarter
// interval early for its due time; a loop that fell a whole interval behind starts a new schedule
// rather than sending a burst to catch up. No clock inside: the caller gives the times.
#include <algorithm>
#include <cstdint>

namespace deck_player {

class FramePacer {
 public:
  explicit FramePacer(int framesPerSecond) { SetRate(framesPerSecond); }

  // The schedule goes on at the new interval.
  void SetRate(int framesPerSecond) { intervalNs_ = 1'000'000'000 / std::max(1, framesPerSecond); }

  // Whether a frame is due at nowNs (any steady clock, in nanoseconds). A true answer takes the
  // frame's place in the schedule.
  bool Take(int64_t nowNs) {
    if (!started_) {
      started_ = true;
      nextNs_ = nowNs + intervalNs_;
      return true;
    }
    if (nowNs < nextNs_ - intervalNs_ / 4) return false;
    nextNs_ = nowNs - nextNs_ >= intervalNs_ ? nowNs + intervalNs_ : nextNs_ + intervalNs_;
    return true;
  }

 private:
  int64_t intervalNs_ = 0;
  int64_t nextNs_ = 0;
  bool started_ = false;
};

}  // namespace deck_player
