#pragma once
// The arithmetic of the cloud loading task and read loop: when progress is reported, the loop's
// frame rate and the pacing wait of one pass.
#include <algorithm>
#include <cstdint>

namespace deck_player {

// The loading task reports progress on every pass that is a multiple of the frame rate (below 1
// counts as 15), about once per 100 ms x rate.
inline bool LoaderReportsProgress(int64_t pass, int frameRate) {
  const int rate = frameRate < 1 ? 15 : frameRate;
  return pass > 0 && pass % rate == 0;
}

// The read loop runs at 1..120 frames per second.
inline int ClampLoopFps(int fps) { return std::clamp(fps, 1, 120); }

// Milliseconds one rendering pass lasts: the channel-0 frame step when playing faster than 1.01
// (and the step is known), else one frame at the larger of the stream's and the loop's rate;
// divided by the speed (at least 0.01).
inline int64_t CloudPassWaitMs(int64_t frameStep, double speed, int streamFrameRate, int fps) {
  speed = std::max(speed, 0.01);
  int64_t interval =
      speed > 1.01 && frameStep >= 1 ? frameStep : int64_t(1000 / std::max(std::max(streamFrameRate, fps), 1));
  interval = std::clamp<int64_t>(interval, 1, 60000);
  return std::clamp<int64_t>(int64_t(double(interval) / speed), 1, 60000);
}

}  // namespace deck_player
